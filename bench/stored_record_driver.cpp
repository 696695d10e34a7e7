// The damaged stored records through a live headless driver (bench/live_driver.hpp), each in a
// data folder or project of its own: the registry (`projects.json`, read by `project_register`
// and the start-up sweep), the sessions (`sessions.json`, read by `codex_sessions`), a proposal's
// `state.json` (read by the start-up recovery and "proposal_list") and a project's
// `.codexorvel/history-state.json` (read by "history_status"). Each record is 100,000 levels of
// nested arrays (argument 0) or N MiB of empty objects ([{},{},…]): 2 MiB, one just within its
// kind's bound, and 500 MiB. Each row times the driver from its start to the answer of the
// command that reads the record, and gives its peak resident size over that time and its
// resident size a second after. Every row must be answered (an error naming the record, or the
// command's result with the record passed over) within the whole the driver states.

#include "bench/live_driver.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace quillora {
namespace {

using namespace bench_driver;
using Clock = std::chrono::steady_clock;

constexpr double k_whole_mib = 1024;

// Writes the damaged record: 100,000 nested arrays when `mib` is 0, else `mib` MiB of empty
// objects in an array.
void write_record(const fs::path& path, std::int64_t mib) {
    if (mib != 0)
        return write_empty_objects(path, static_cast<std::size_t>(mib));
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << std::string(100000, '[') << std::string(100000, ']');
}

// Runs one row: `place` writes the record into the row's folder, `ask` sends the requests and
// returns the id of the last one, whose answer ends the row.
void run_record_row(benchmark::State& state, const std::string& name,
                    const std::function<void(const fs::path&)>& place,
                    const std::function<int(LiveDriver&, const fs::path&)>& ask) {
    auto folder = fresh_folder("stored-" + name);
    fs::create_directories(folder / "paper");
    std::ofstream(folder / "paper" / "main.tex") << "\\documentclass{article}\n";
    place(folder);
    double seconds = 0;
    Row row;
    std::string answer;
    for (auto _ : state) {
        auto start = Clock::now();
        LiveDriver driver(folder);
        int last = ask(driver, folder);
        answer = driver.answer(last);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        row.peak_mib = driver.status_mib("VmHWM:");
        std::this_thread::sleep_for(1s);
        row.idle_after_mib = driver.status_mib("VmRSS:");
    }
    state.counters["peak_rss_MiB"] = row.peak_mib;
    state.counters["idle_after_MiB"] = row.idle_after_mib;
    state.counters["bound_MiB"] = k_whole_mib;
    state.counters["answered_ok"] = answer.find("\"ok\":") != std::string::npos;
    state.SetLabel(answer.substr(0, 160));
    fs::remove_all(folder);
    if (answer.empty())
        state.SkipWithError("no answer");
    else if (row.peak_mib > k_whole_mib)
        state.SkipWithError("the driver held more than its whole");
}

void BM_DamagedRegistry(benchmark::State& state) {
    run_record_row(
        state, "registry",
        [&](const fs::path& folder) {
            write_record(folder / "data" / "projects.json", state.range(0));
        },
        [](LiveDriver& driver, const fs::path& folder) {
            driver.send(request_line(1, "project_register",
                                     "{\"root\":\"" + (folder / "paper").string() + "\"}"));
            return 1;
        });
}

void BM_DamagedSessions(benchmark::State& state) {
    run_record_row(
        state, "sessions",
        [&](const fs::path& folder) {
            write_record(folder / "data" / "sessions.json", state.range(0));
        },
        [](LiveDriver& driver, const fs::path& folder) {
            auto project = register_project(driver, 1, folder / "paper");
            driver.send(request_line(2, "codex_sessions", "{\"projectId\":\"" + project + "\"}"));
            return 2;
        });
}

void BM_DamagedProposalState(benchmark::State& state) {
    run_record_row(
        state, "proposal",
        [&](const fs::path& folder) {
            write_record(folder / "data" / "proposals" / "0b6f3f5e-4c1d-4d7a-9a53-7f1e2d3c4b5a" /
                             "state.json",
                         state.range(0));
        },
        [](LiveDriver& driver, const fs::path& folder) {
            auto project = register_project(driver, 1, folder / "paper");
            driver.send(service_line(2, project, "proposal_list"));
            return 2;
        });
}

void BM_DamagedHistoryState(benchmark::State& state) {
    run_record_row(
        state, "history",
        [&](const fs::path& folder) {
            write_record(folder / "paper" / ".codexorvel" / "history-state.json", state.range(0));
        },
        [](LiveDriver& driver, const fs::path& folder) {
            auto project = register_project(driver, 1, folder / "paper");
            driver.send(service_line(2, project, "history_status"));
            return 2;
        });
}

// 0: nested; then 2 MiB, one within the kind's bound, 500 MiB.
void record_sizes(benchmark::internal::Benchmark* row, std::int64_t within_bound) {
    row->Arg(0)->Arg(2)->Arg(within_bound)->Arg(500);
    row->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
}
void small_record_sizes(benchmark::internal::Benchmark* row) {
    record_sizes(row, 15);
}
void list_record_sizes(benchmark::internal::Benchmark* row) {
    record_sizes(row, 31);
}
void content_record_sizes(benchmark::internal::Benchmark* row) {
    record_sizes(row, 64);
}
BENCHMARK(BM_DamagedRegistry)->Apply(list_record_sizes);
BENCHMARK(BM_DamagedSessions)->Apply(list_record_sizes);
BENCHMARK(BM_DamagedProposalState)->Apply(small_record_sizes);
BENCHMARK(BM_DamagedHistoryState)->Apply(content_record_sizes);

} // namespace
} // namespace quillora

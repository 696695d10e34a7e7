// The large case: a proposal rewriting every file of a project of 2,000 or 10,000 files of 18 KB,
// applied by the driver, and replayed by a driver's start after an application that stopped once
// its journal was written; beside the same change made with the git command line (copy the new
// files in, `git add -A`, `git commit`), and beside the floor: the texts the application stores
// (its journal and its history state) and the new files, written and flushed by plain calls.
// Each reports its wall time (seconds), the CPU time of its processes (cpu_seconds: the machine
// is shared, and a loaded disk stretches every wall time but this), and the ratio of its wall
// time to git's (x_git) and to the floor's (x_floor), which run first (the registration order).
// Also the loading of the snapshot an application reads, for the large and the small case.

#include "bench/child_process.hpp"
#include "bench/proposal_bench_fixture.hpp"
#include "core/backend/backend.hpp"
#include "core/history/history_repository.hpp"
#include "core/history/history_state.hpp"
#include "core/history/project_access.hpp"
#include "core/history/recording.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/journal.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/uuid.hpp"
#include "shell/host_messages.hpp"
#include "tests/support/driver_session.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace quillora;
using namespace quillora::proposal_bench;

namespace {

constexpr std::size_t k_large_file_bytes = 18 * 1024;

std::string large_path(int i) {
    return fmt::format("part{:02}/section{:05}.tex", i / 100, i);
}

// About 18 KB of LaTeX: numbered sentences; `round` 0 is the project's text, others a rewrite.
std::string large_text(int i, int round) {
    std::string text = fmt::format("\\section{{Section {} (round {})}}\n", i, round);
    for (int line = 0; text.size() < k_large_file_bytes; ++line)
        text +=
            fmt::format("Sentence {} of section {} says something about the subject, round {}.\n",
                        line, i, round);
    text.resize(k_large_file_bytes);
    return text;
}

std::function<void(const fs::path&)> large_project(int files) {
    return [files](const fs::path& root) {
        for (int i = 0; i < files; ++i)
            write_file(root / large_path(i), large_text(i, 0));
    };
}

// The wall times of the git and floor cases, by file count, for the ratios of the others.
std::map<int, double> g_git_seconds;
std::map<int, double> g_floor_seconds;

// CPU time (user + system) of this process so far, in seconds.
double own_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& time) { return double(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void report(benchmark::State& state, int files, double seconds, double cpu_seconds) {
    state.counters["seconds"] = seconds;
    state.counters["cpu_seconds"] = cpu_seconds;
    if (auto git = g_git_seconds.find(files); git != g_git_seconds.end())
        state.counters["x_git"] = seconds / git->second;
    if (auto floor = g_floor_seconds.find(files); floor != g_floor_seconds.end())
        state.counters["x_floor"] = seconds / floor->second;
}

// A registered project of `files` files of 18 KB with a ready proposal rewriting every one.
struct LargeProposal {
    Fixture fixture;
    Proposal proposal;
    int files;

    LargeProposal(const char* name, int count) : fixture(name, large_project(count)), files(count) {
        auto started = start_proposal(fixture.backend, fixture.project_id, std::nullopt,
                                      "Rewrite every section", "chat-large");
        if (!started)
            throw std::runtime_error(started.error());
        auto workspace = proposal_files_dir(fixture.backend, *started).value();
        for (int i = 0; i < files; ++i)
            write_file(workspace / large_path(i), large_text(i, 1));
        if (!finish_proposal_turn(fixture.backend, started->id, ThreadEnd::Completed))
            throw std::runtime_error("turn did not finish");
        proposal = load_proposal_state(fixture.backend, started->id).value();
    }

    std::string apply_request() const {
        return fmt::format(R"({{"id":1,"command":"project_service","args":{{"projectId":"{}",)"
                           R"("operation":"proposal_apply","args":{{"proposalId":"{}",)"
                           R"("generation":{}}}}}}})",
                           fixture.project_id, proposal.id, proposal.generation) +
               "\n";
    }
    bool applied() const {
        auto record = load_proposal_state(fixture.backend, proposal.id);
        return record && record->state == "applied" &&
               read_file(fixture.root / large_path(files - 1)) == large_text(files - 1, 1);
    }
    fs::path journal() const {
        return proposal_dir(fixture.backend, proposal.id).value() / "application.json";
    }
};

void BM_LargeGitCommit(benchmark::State& state) {
    int files = static_cast<int>(state.range(0));
    Fixture fixture("largegit", large_project(files));
    auto staged = fixture.base / "staged";
    for (int i = 0; i < files; ++i)
        write_file(staged / large_path(i), large_text(i, 1));
    double seconds = 0;
    double cpu = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        double cpu_before = g_child_cpu_ms;
        bool ok = run_process({"cp", "-r", (staged / ".").string(), fixture.root.string()}) &&
                  git(fixture.root, {"add", "-A"}) &&
                  git(fixture.root, {"commit", "-q", "-m", "apply"});
        seconds = seconds_since(start);
        cpu = (g_child_cpu_ms - cpu_before) / 1000;
        if (!ok)
            state.SkipWithError("git failed");
    }
    g_git_seconds[files] = seconds;
    report(state, files, seconds, cpu);
}

// The floor of an application: its journal and its history state with the pending operation
// (made beforehand, each in the stored form) written and flushed, and the new files written and
// flushed together, by plain calls.
void BM_LargeFloor(benchmark::State& state) {
    int files = static_cast<int>(state.range(0));
    auto base = fs::temp_directory_path() / fmt::format("quillora-bench-floor-{}", ::getpid());
    fs::create_directories(base / "files");
    for (int i = 0; i < files; ++i)
        fs::create_directories(base / "files" / fs::path(large_path(i)).parent_path());
    double seconds = 0;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Journal journal;
        journal.proposal.id = "floor";
        journal.proposal.state = "ready";
        journal.target = "refs/heads/main:None";
        for (int i = 0; i < files; ++i) {
            auto old_text = large_text(i, 0);
            auto new_text = large_text(i, 1);
            journal.before[large_path(i)] = Bytes(old_text.begin(), old_text.end());
            journal.after[large_path(i)] = Bytes(new_text.begin(), new_text.end());
        }
        auto text = serialize_journal(journal).value();
        state.ResumeTiming();
        auto start = Clock::now();
        double cpu_before = own_cpu_seconds();
        bool ok = write_flushed(base / "application.json", text, true);
        seconds = seconds_since(start);
        cpu = own_cpu_seconds() - cpu_before;
        state.PauseTiming();
        text = {};
        HistoryState history;
        Operation operation{"floor", "refs/heads/main", std::nullopt, "apply", {}};
        for (auto& [path, bytes] : journal.after)
            operation.patch[path] = std::move(bytes);
        journal = {};
        history.pending.push_back(std::move(operation));
        text = serialize_history_state(history);
        state.ResumeTiming();
        start = Clock::now();
        cpu_before = own_cpu_seconds();
        ok = ok && write_flushed(base / "history-state.json", text, true);
        for (int i = 0; ok && i < files; ++i)
            ok = write_flushed(base / "files" / large_path(i), large_text(i, 1), false);
        int folder = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = ok && folder >= 0 && ::syncfs(folder) == 0;
        if (folder >= 0)
            ::close(folder);
        seconds += seconds_since(start);
        cpu += own_cpu_seconds() - cpu_before;
        if (!ok)
            state.SkipWithError("writing failed");
    }
    fs::remove_all(base);
    g_floor_seconds[files] = seconds;
    report(state, files, seconds, cpu);
}

// Runs a driver of `fixture` on the request line `request` until it has answered; its wall and
// CPU times in seconds.
bool time_driver(const Fixture& fixture, const std::string& request, double& seconds, double& cpu) {
    auto input = fixture.base / "request.jsonl";
    std::ofstream(input, std::ios::trunc) << request;
    auto driver = fixture.driver();
    driver.push_back("--wait-for-answers");
    auto start = Clock::now();
    double cpu_before = g_child_cpu_ms;
    bool ran = run_process(driver, input);
    seconds = seconds_since(start);
    cpu = (g_child_cpu_ms - cpu_before) / 1000;
    return ran;
}

// The large application through a running driver, started once the proposal is ready: the time
// runs from the request's line to its answer.
void BM_LargeApplyDriver(benchmark::State& state) {
    int files = static_cast<int>(state.range(0));
    double seconds = 0;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        LargeProposal large("largeapply", files);
        std::string error;
        bool answered = false;
        {
            testing::DriverSession driver(large.fixture.base);
            // The driver has started once it answers a first request.
            driver.request("project_service", Json{{"projectId", large.fixture.project_id},
                                                   {"operation", "proposal_list"},
                                                   {"args", Json::object()}});
            state.ResumeTiming();
            answered = time_request(
                driver, large.fixture.project_id, "proposal_apply",
                Json{{"proposalId", large.proposal.id}, {"generation", large.proposal.generation}},
                seconds, cpu, error);
            state.PauseTiming();
        }
        if (!answered || !large.applied()) {
            state.SkipWithError(("proposal not applied: " + error).c_str());
            break;
        }
        state.ResumeTiming();
    }
    report(state, files, seconds, cpu);
}

// Loading the snapshot an application reads (the changed files of both sides, every blob
// checked), in this process, several times on one ready proposal: its wall and CPU seconds.
void BM_LargeSnapshotLoad(benchmark::State& state) {
    int files = static_cast<int>(state.range(0));
    LargeProposal large("largeload", files);
    double seconds = 0;
    double cpu = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        double cpu_before = own_cpu_seconds();
        auto snapshot = load_proposal_snapshot_changes(large.fixture.backend, large.proposal);
        seconds += seconds_since(start);
        cpu += own_cpu_seconds() - cpu_before;
        if (!snapshot || snapshot->after.size() != static_cast<std::size_t>(files)) {
            state.SkipWithError(snapshot ? "wrong snapshot" : snapshot.error().c_str());
            break;
        }
    }
    auto iterations = static_cast<double>(state.iterations());
    state.counters["seconds"] = seconds / iterations;
    state.counters["cpu_seconds"] = cpu / iterations;
}
BENCHMARK(BM_LargeSnapshotLoad)->Arg(2000)->Iterations(20)->Unit(benchmark::kMillisecond);

// The history commit of a proposal rewriting every file of the large project, in this process:
// each round records a patch of new contents for all of them (blobs, tree, commit, index).
void BM_LargeHistoryCommit(benchmark::State& state) {
    int files = static_cast<int>(state.range(0));
    Fixture fixture("largecommit", large_project(files));
    double seconds = 0;
    double cpu = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        FilePatch patch;
        for (int i = 0; i < files; ++i) {
            auto text = large_text(i, round);
            patch[large_path(i)] = Bytes(text.begin(), text.end());
        }
        auto lock = history_lock(fixture.root);
        auto guard = lock->lock();
        state.ResumeTiming();
        auto start = Clock::now();
        double cpu_before = own_cpu_seconds();
        auto recorded =
            guard ? record_history_operation(*guard, fixture.root, fmt::format("round-{}", round),
                                             "docs(history): rewrite", std::move(patch))
                  : Result<std::optional<SnapshotInfo>>(failure(guard.error()));
        seconds += seconds_since(start);
        cpu += own_cpu_seconds() - cpu_before;
        if (!recorded || !*recorded) {
            state.SkipWithError(recorded ? "nothing recorded" : recorded.error().c_str());
            break;
        }
    }
    auto iterations = static_cast<double>(state.iterations());
    state.counters["seconds"] = seconds / iterations;
    state.counters["cpu_seconds"] = cpu / iterations;
}
BENCHMARK(BM_LargeHistoryCommit)->Arg(2000)->Iterations(5)->Unit(benchmark::kMillisecond);

// The same for the small case's proposal (10 of the 1,000 files changed; the figures unchanged).
void BM_SnapshotLoad(benchmark::State& state) {
    Fixture fixture("load");
    auto proposal = start_proposal(fixture.backend, fixture.project_id, std::nullopt,
                                   "Edit the sections", "chat-load");
    if (!proposal) {
        state.SkipWithError(proposal.error().c_str());
        return;
    }
    auto workspace = proposal_files_dir(fixture.backend, *proposal).value();
    for (int k = 0; k < k_changed; ++k) {
        auto path = tex_path(k * 37);
        write_file(workspace / path, proposal_edit(read_file(workspace / path), 1));
    }
    if (!finish_proposal_turn(fixture.backend, proposal->id, ThreadEnd::Completed)) {
        state.SkipWithError("turn did not finish");
        return;
    }
    auto ready = load_proposal_state(fixture.backend, proposal->id).value();
    double seconds = 0;
    double cpu = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        double cpu_before = own_cpu_seconds();
        auto snapshot = load_proposal_snapshot_changes(fixture.backend, ready);
        seconds += seconds_since(start);
        cpu += own_cpu_seconds() - cpu_before;
        if (!snapshot || snapshot->after.size() != static_cast<std::size_t>(k_changed)) {
            state.SkipWithError(snapshot ? "wrong snapshot" : snapshot.error().c_str());
            break;
        }
    }
    auto iterations = static_cast<double>(state.iterations());
    state.counters["ms"] = seconds * 1000 / iterations;
    state.counters["cpu_ms"] = cpu * 1000 / iterations;
}
BENCHMARK(BM_SnapshotLoad)->Iterations(50)->Unit(benchmark::kMillisecond);

// The replay at start: an application stopped (the process ended at once) after its journal was
// written and its proposal saved "applying"; a driver's start finishes it (with a listing of the
// proposals, which waits for the replay).
void BM_LargeReplayDriver(benchmark::State& state) {
    int files = static_cast<int>(state.range(0));
    double seconds = 0;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        LargeProposal large("largereplay", files);
        pid_t pid = ::fork();
        if (pid == 0) {
            set_apply_step_hook([](ApplyStep step) {
                if (step == ApplyStep::ApplyingSaved)
                    ::_exit(42);
            });
            auto backend =
                create_backend({large.fixture.base / "data", large.fixture.base / "home",
                                large.fixture.base / "temp"},
                               std::make_shared<NullSink>(), std::make_shared<ShellHostMessages>());
            if (!backend)
                ::_exit(1);
            auto applied = run_proposal_operation(
                *backend, large.fixture.project_id, "proposal_apply",
                Json{{"proposalId", large.proposal.id}, {"generation", large.proposal.generation}});
            ::_exit(applied ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 42 || !fs::exists(large.journal())) {
            state.SkipWithError("the application did not stop after its journal");
            break;
        }
        // The replay runs beside the driver's reading; a request, which waits for it, keeps the
        // driver until it has ended.
        auto list = fmt::format(R"({{"id":1,"command":"project_service","args":{{"projectId":"{}",)"
                                R"("operation":"proposal_list","args":{{}}}}}})",
                                large.fixture.project_id);
        state.ResumeTiming();
        bool ran = time_driver(large.fixture, list + "\n", seconds, cpu);
        state.PauseTiming();
        if (!ran || !large.applied()) {
            auto record = load_proposal_state(large.fixture.backend, large.proposal.id);
            state.SkipWithError(
                ("replay did not apply the proposal: " +
                 (record ? record->state + " " + record->error.value_or("") : record.error()))
                    .c_str());
            break;
        }
        state.ResumeTiming();
    }
    report(state, files, seconds, cpu);
}

// Each size: git and the floor first, for the ratios of the two that follow.
void large_sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(2000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);
}
BENCHMARK(BM_LargeGitCommit)->Apply(large_sizes);
BENCHMARK(BM_LargeFloor)->Apply(large_sizes);
BENCHMARK(BM_LargeApplyDriver)->Apply(large_sizes);
BENCHMARK(BM_LargeReplayDriver)->Apply(large_sizes);

} // namespace

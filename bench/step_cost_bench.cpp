// The cost of the small steps that write the most carefully, each one request to a driver that is
// already running, timed from its line to its answer: "history_snapshot" of a 20-file project
// after one file changed, "proposal_apply" of a proposal changing two files of it, and
// `project_rename` of it. These are the steps whose flushes and crash records (the step's marker,
// the application's journal, the registry's record of a rename) sit on the path of every commit;
// the figures say what they cost where the work itself is small.

#include "core/backend/backend.hpp"
#include "core/projects/registry.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "shell/host_messages.hpp"
#include "tests/support/driver_session.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace quillora;

namespace {

constexpr int k_files = 20;

class NullSink final : public EventSink {
  public:
    void emit(BackendEvent) override {}
};

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string file_text(int i, int round) {
    std::string text = fmt::format("\\section{{Part {} (round {})}}\n", i, round);
    for (int line = 0; line < 20; ++line)
        text += fmt::format("Sentence {} of file {} with some words in it.\n", line, i);
    return text;
}

std::string tex_path(int i) {
    return fmt::format("part{:02}.tex", i);
}

// A registered 20-file project with its history made, a backend on its data folder (for the
// proposals a running driver then applies) and that driver.
struct Fixture {
    fs::path base;
    fs::path root;
    Backend backend;
    std::string project_id;
    std::optional<testing::DriverSession> driver;

    explicit Fixture(const char* name)
        : base(fs::temp_directory_path() / fmt::format("quillora-bench-{}-{}", name, ::getpid())),
          root(base / "project"), backend(make_backend(base)) {
        for (int i = 0; i < k_files; ++i)
            write_file(root / tex_path(i), file_text(i, 0));
        project_id = register_project(backend, root).value().id;
        driver.emplace(base);
        auto made = request("history_init", Json::object());
        if (!made || !made->contains("ok"))
            throw std::runtime_error("history_init: " + (made ? made->dump() : "no answer"));
    }
    ~Fixture() {
        driver.reset();
        fs::remove_all(base);
    }

    static Backend make_backend(const fs::path& base) {
        fs::remove_all(base);
        auto backend =
            create_backend({base / "data", base / "home", base / "temp"},
                           std::make_shared<NullSink>(), std::make_shared<ShellHostMessages>());
        if (!backend)
            throw std::runtime_error(backend.error());
        return *backend;
    }

    // One operation of the project, timed from its line to its answer: its seconds, or nothing
    // when it failed (`error` says how).
    std::optional<double> timed(const std::string& command, const Json& args, std::string& error) {
        auto start = std::chrono::steady_clock::now();
        auto answer = driver->request(command, args, std::chrono::minutes(5));
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!answer || answer->contains("error")) {
            error = answer ? answer->dump() : "the driver did not answer";
            return std::nullopt;
        }
        return seconds;
    }
    std::optional<Json> request(const std::string& operation, const Json& args) {
        return driver->request(
            "project_service",
            Json{{"projectId", project_id}, {"operation", operation}, {"args", args}});
    }
    Json service(const std::string& operation, const Json& args) {
        return {{"projectId", project_id}, {"operation", operation}, {"args", args}};
    }
};

void record(benchmark::State& state, std::optional<double> seconds, const std::string& error) {
    if (!seconds) {
        state.SkipWithError(error.c_str());
        return;
    }
    state.SetIterationTime(*seconds);
}

void BM_SmallSnapshot(benchmark::State& state) {
    Fixture fixture("snapshot");
    int round = 0;
    for (auto _ : state) {
        ++round;
        write_file(fixture.root / tex_path(round % k_files), file_text(round % k_files, round));
        std::string error;
        auto seconds = fixture.timed(
            "project_service",
            fixture.service("history_snapshot", {{"message", fmt::format("round {}", round)}}),
            error);
        record(state, seconds, error);
        if (!seconds)
            break;
    }
}
BENCHMARK(BM_SmallSnapshot)
    ->UseManualTime()
    ->Iterations(30)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

void BM_SmallApply(benchmark::State& state) {
    Fixture fixture("apply");
    int round = 0;
    for (auto _ : state) {
        ++round;
        auto proposal = start_proposal(fixture.backend, fixture.project_id, std::nullopt,
                                       "Edit two parts", fmt::format("chat-{}", round));
        if (!proposal) {
            state.SkipWithError(proposal.error().c_str());
            break;
        }
        auto workspace = proposal_files_dir(fixture.backend, *proposal).value();
        for (int k = 0; k < 2; ++k) {
            int i = (round * 2 + k) % k_files;
            write_file(workspace / tex_path(i), file_text(i, round));
        }
        if (!finish_proposal_turn(fixture.backend, proposal->id, ThreadEnd::Completed)) {
            state.SkipWithError("the turn did not finish");
            break;
        }
        auto ready = load_proposal_state(fixture.backend, proposal->id).value();
        std::string error;
        auto seconds =
            fixture.timed("project_service",
                          fixture.service("proposal_apply", {{"proposalId", ready.id},
                                                             {"generation", ready.generation}}),
                          error);
        record(state, seconds, error);
        if (!seconds)
            break;
    }
}
BENCHMARK(BM_SmallApply)
    ->UseManualTime()
    ->Iterations(30)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

void BM_ProjectRename(benchmark::State& state) {
    Fixture fixture("rename");
    int round = 0;
    for (auto _ : state) {
        ++round;
        std::string error;
        auto seconds = fixture.timed(
            "project_rename",
            {{"projectId", fixture.project_id}, {"name", fmt::format("essay-{}", round % 2)}},
            error);
        record(state, seconds, error);
        if (!seconds)
            break;
    }
}
BENCHMARK(BM_ProjectRename)
    ->UseManualTime()
    ->Iterations(30)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

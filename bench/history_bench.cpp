// The document history's hot paths beside the git command line on identical data:
// a snapshot of a 1,000-file project after 3 files changed, against `git add -A && git commit`,
// in process and as whole processes (the headless driver against git) at 1,000 and 10,000
// files; the snapshot of 1,000, 10,000 and 100,000 files asked of one running driver beside git
// in the same run, the ratio printed; "history_init" of 100,000 files three times in a row, each
// of which must make the history; a page of 1,000 versions, against `git log --name-only`.
#include "bench/child_process.hpp"
#include "core/backend/backend.hpp"
#include "core/history/history_repository.hpp"
#include "core/history/project_access.hpp"
#include "core/history/queries.hpp"
#include "core/history/snapshots.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/uuid.hpp"
#include "shell/host_messages.hpp"
#include "tests/support/driver_session.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quillora;
using quillora::bench::run_process;

constexpr int k_files = 1000;
constexpr int k_commits = 1000;

int run_git(const fs::path& folder, std::vector<std::string> args, const char* input = nullptr) {
    std::vector<std::string> text = {"git", "-C", folder.string()};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& item : text)
        argv.push_back(item.data());
    argv.push_back(nullptr);
    int in[2];
    if (::pipe(in) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::close(in[0]);
        ::close(in[1]);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
        ::setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
        ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
        ::setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);
        ::execvp("git", argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    if (input) {
        std::string_view rest(input);
        while (!rest.empty()) {
            auto n = ::write(in[1], rest.data(), rest.size());
            if (n <= 0)
                break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

fs::path fresh_folder(const char* name) {
    auto folder = fs::temp_directory_path() / fmt::format("quillora-bench-{}-{}", name, ::getpid());
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// A LaTeX project of `files` files of about 1 KiB in 20 chapters.
void write_project(const fs::path& root, int files = k_files) {
    for (int i = 0; i < files; ++i) {
        std::string text = fmt::format("\\section{{Part {}}}\n", i);
        for (int line = 0; line < 20; ++line)
            text += fmt::format("Sentence {} of file {} with some words in it.\n", line, i);
        write_file(root / fmt::format("chapter{:02}/file{:04}.tex", i % 20, i), text);
    }
}

void change_three_files(const fs::path& root, int round) {
    for (int k = 0; k < 3; ++k)
        write_file(root / fmt::format("chapter{:02}/file{:04}.tex", k, k * 20),
                   fmt::format("\\section{{Changed}}\nRound {} edit {}.\n", round, k));
}

void BM_HistorySnapshot(benchmark::State& state) {
    auto root = fresh_folder("snapshot");
    write_project(root);
    if (!prepare_history_repository(root, *scan_workspace_files(root))) {
        state.SkipWithError("history preparation failed");
        return;
    }
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        change_three_files(root, ++round);
        state.ResumeTiming();
        auto snapshot = snapshot_history(root, "docs(history): bench");
        if (!snapshot || !*snapshot)
            state.SkipWithError("snapshot made no commit");
    }
    fs::remove_all(root);
}
BENCHMARK(BM_HistorySnapshot)->Unit(benchmark::kMillisecond);

void BM_GitAddCommit(benchmark::State& state) {
    auto root = fresh_folder("gitcli");
    write_project(root);
    run_git(root, {"init", "-q", "-b", "main"});
    run_git(root, {"add", "-A"});
    run_git(root, {"commit", "-q", "-m", "first"});
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        change_three_files(root, ++round);
        state.ResumeTiming();
        if (run_git(root, {"add", "-A"}) != 0 || run_git(root, {"commit", "-q", "-m", "x"}) != 0)
            state.SkipWithError("git commit failed");
    }
    fs::remove_all(root);
}
BENCHMARK(BM_GitAddCommit)->Unit(benchmark::kMillisecond);

class NullSink final : public EventSink {
  public:
    void emit(BackendEvent) override {}
};

// Two identical projects of `files` files (one written, the other a copy of it), each with a
// history made by the git command line (so both indexes carry git's stat data): one registered
// for the driver, one for git itself.
struct ProcessFixture {
    fs::path base;
    fs::path driver_root;
    fs::path git_root;
    fs::path driver_input;
    std::string project_id;
    // The library calls each benchmark several times on the same fixture: every round writes
    // text that no earlier round committed, so each commit has something to record.
    int round = 0;

    static ProcessFixture& get(int files) {
        static std::map<int, ProcessFixture> fixtures;
        auto found = fixtures.find(files);
        if (found == fixtures.end())
            found = fixtures.emplace(files, make(files)).first;
        return found->second;
    }

  private:
    static ProcessFixture make(int files) {
        // The git processes measured below inherit this identity.
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        for (const char* key : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"})
            ::setenv(key, "Bench", 1);
        for (const char* key : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"})
            ::setenv(key, "bench@example.com", 1);
        auto base = fresh_folder(fmt::format("process{}", files).c_str());
        ProcessFixture fixture{base, base / "driven", base / "git", base / "snapshot.jsonl", {}};
        write_project(fixture.driver_root, files);
        fs::copy(fixture.driver_root, fixture.git_root, fs::copy_options::recursive);
        for (const auto& root : {fixture.driver_root, fixture.git_root}) {
            run_git(root, {"init", "-q", "-b", "main"});
            run_git(root, {"add", "-A"});
            run_git(root, {"commit", "-q", "-m", "first"});
        }
        auto backend =
            create_backend({base / "data", base / "home", base / "temp"},
                           std::make_shared<NullSink>(), std::make_shared<ShellHostMessages>());
        if (!backend)
            throw std::runtime_error(backend.error());
        auto project = register_project(*backend, fixture.driver_root);
        if (!project)
            throw std::runtime_error(project.error());
        fixture.project_id = project->id;
        std::ofstream(fixture.driver_input)
            << R"({"id":1,"command":"project_service","args":{"projectId":")" << project->id
            << R"(","operation":"history_snapshot","args":{"message":"docs(history): bench"}}})"
            << "\n";
        return fixture;
    }
};

// The whole driver process answering one "history_snapshot" after 3 files changed.
void BM_DriverSnapshotProcess(benchmark::State& state) {
    auto& fixture = ProcessFixture::get(static_cast<int>(state.range(0)));
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        change_three_files(fixture.driver_root, ++fixture.round);
        state.ResumeTiming();
        cpu += run_process({QUILLORA_DRIVER_PATH, "--data", (fixture.base / "data").string(),
                            "--home", (fixture.base / "home").string(), "--temp",
                            (fixture.base / "temp").string()},
                           fixture.driver_input);
    }
    state.counters["child_cpu_ms"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DriverSnapshotProcess)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// `git add -A && git commit -q` on the identical copy after the same 3 changes.
void BM_GitAddCommitProcess(benchmark::State& state) {
    auto& fixture = ProcessFixture::get(static_cast<int>(state.range(0)));
    auto root = fixture.git_root.string();
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        change_three_files(fixture.git_root, ++fixture.round);
        state.ResumeTiming();
        cpu += run_process({"git", "-C", root, "add", "-A"});
        cpu += run_process({"git", "-C", root, "commit", "-q", "-m", "docs(history): bench"});
    }
    state.counters["child_cpu_ms"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GitAddCommitProcess)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A "history_snapshot" asked of one running driver beside `git add -A && git commit` on an
// identical copy, both after the same 3 files changed, timed in the same run from the request's
// line to its answer (the driver's start is not counted); the ratio (ours over git's) is
// printed. Both copies start with a history made by the git command line, so both indexes carry
// git's stat data, and each side is warmed by one untimed round.
void BM_SnapshotBesideGit(benchmark::State& state) {
    auto files = static_cast<int>(state.range(0));
    auto& fixture = ProcessFixture::get(files);
    auto ours = fixture.driver_root, theirs = fixture.git_root;
    testing::DriverSession driver(fixture.base);
    auto git_commit = [&] {
        return run_git(theirs, {"add", "-A"}) == 0 &&
               run_git(theirs, {"commit", "-q", "-m", "docs(history): bench"}) == 0;
    };
    std::string answered;
    auto snapshot = [&] {
        auto answer = driver.request("project_service",
                                     Json{{"projectId", fixture.project_id},
                                          {"operation", "history_snapshot"},
                                          {"args", Json{{"message", "docs(history): bench"}}}},
                                     std::chrono::minutes(10));
        answered = answer ? answer->dump() : "no answer";
        // A commit made answers its record; an answer of null made none.
        return answer && !answer->contains("error") && answer->contains("ok") &&
               !(*answer)["ok"].is_null();
    };
    ++fixture.round;
    change_three_files(ours, fixture.round);
    change_three_files(theirs, fixture.round);
    if (!snapshot() || !git_commit()) {
        state.SkipWithError(("the warm-up round failed: " + answered).c_str());
        return;
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration our_time{}, git_time{};
    double our_cpu = 0;
    for (auto _ : state) {
        ++fixture.round;
        change_three_files(ours, fixture.round);
        change_three_files(theirs, fixture.round);
        double cpu_before = quillora::bench::process_cpu_seconds(driver.pid());
        auto start = Clock::now();
        bool made = snapshot();
        auto middle = Clock::now();
        our_cpu += quillora::bench::process_cpu_seconds(driver.pid()) - cpu_before;
        bool committed = git_commit();
        auto end = Clock::now();
        if (!made || !committed)
            state.SkipWithError(("a snapshot or a git commit failed: " + answered).c_str());
        our_time += middle - start;
        git_time += end - middle;
        state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
    }
    auto ms = [&](Clock::duration time) {
        return std::chrono::duration<double, std::milli>(time).count() /
               static_cast<double>(state.iterations());
    };
    auto iterations = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ms(our_time);
    state.counters["ours_cpu_ms"] = our_cpu * 1000 / iterations;
    state.counters["git_ms"] = ms(git_time);
    state.counters["ratio"] = ms(our_time) / ms(git_time);
    fmt::print(stderr,
               "snapshot of {} files, 3 changed, by a running driver: {:.1f} ms ({:.1f} ms CPU), "
               "git add -A && git commit {:.1f} ms, ratio {:.2f}\n",
               files, ms(our_time), our_cpu * 1000 / iterations, ms(git_time),
               ms(our_time) / ms(git_time));
}
BENCHMARK(BM_SnapshotBesideGit)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// "history_init" of a 100,000-file project with no history, three times in a row through one
// running driver (the history is removed between rounds, outside the time): every round must
// make the history, whatever the threads that write its objects do. The time is the mean round's.
void BM_HistoryInitThreeTimes(benchmark::State& state) {
    auto files = static_cast<int>(state.range(0));
    auto base = fresh_folder(fmt::format("init{}", files).c_str());
    auto root = base / "project";
    write_project(root, files);
    testing::DriverSession driver(base);
    auto registered = driver.request("project_register", Json{{"root", root.string()}});
    if (!registered || !registered->contains("ok")) {
        state.SkipWithError("the project was not registered");
        return;
    }
    std::string project_id = (*registered)["ok"]["id"];
    int made = 0;
    std::string failures;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(root / ".git");
        fs::remove_all(root / ".codexorvel");
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        auto answer = driver.request("project_service",
                                     Json{{"projectId", project_id},
                                          {"operation", "history_init"},
                                          {"args", Json::object()}},
                                     std::chrono::minutes(10));
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.PauseTiming();
        auto status = driver.request("project_service", Json{{"projectId", project_id},
                                                             {"operation", "history_status"},
                                                             {"args", Json::object()}});
        bool ok = answer && answer->contains("ok") && status && status->contains("ok") &&
                  run_git(root, {"rev-parse", "--verify", "-q", "HEAD"}) == 0;
        made += ok;
        if (!ok)
            failures += (answer ? answer->dump() : "no answer") + "; ";
        state.ResumeTiming();
    }
    state.counters["made"] = made;
    fs::remove_all(base);
    if (!failures.empty())
        state.SkipWithError(("a history_init failed: " + failures).c_str());
}
BENCHMARK(BM_HistoryInitThreeTimes)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// A repository of k_commits commits, each changing one of 100 files, built with fast-import.
const fs::path& long_history() {
    static fs::path root = [] {
        auto folder = fresh_folder("log");
        run_git(folder, {"init", "-q", "-b", "main"});
        std::string stream;
        for (int i = 0; i < k_commits; ++i) {
            auto content = fmt::format("version {} of the text\n", i);
            auto message = fmt::format("docs(history): step {}", i);
            stream +=
                fmt::format("commit refs/heads/main\ncommitter Bench <b@example.com> {} +0000\n"
                            "data {}\n{}\n",
                            1700000000 + i, message.size(), message);
            stream += fmt::format("M 100644 inline file{:03}.tex\ndata {}\n{}\n", i % 100,
                                  content.size(), content);
        }
        run_git(folder, {"fast-import", "--quiet"}, stream.c_str());
        run_git(folder, {"checkout", "-q", "-f", "main"});
        return folder;
    }();
    return root;
}

void BM_HistoryList(benchmark::State& state) {
    const auto& root = long_history();
    for (auto _ : state) {
        auto page = history_log(root, k_commits, 0);
        if (!page || page->size() != k_commits)
            state.SkipWithError("history_log did not list every version");
    }
}
BENCHMARK(BM_HistoryList)->Unit(benchmark::kMillisecond);

void BM_GitLogNameOnly(benchmark::State& state) {
    const auto& root = long_history();
    for (auto _ : state)
        if (run_git(root, {"log", "--name-only"}) != 0)
            state.SkipWithError("git log failed");
}
BENCHMARK(BM_GitLogNameOnly)->Unit(benchmark::kMillisecond);

} // namespace

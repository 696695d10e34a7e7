// The document history's hot paths beside the git command line on identical data:
// a snapshot of a 1,000-file project after 3 files changed, against `git add -A && git commit`;
// a page of 1,000 versions, against `git log --name-only`.
#include "core/history/history_repository.hpp"
#include "core/history/project_access.hpp"
#include "core/history/queries.hpp"
#include "core/history/snapshots.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quillora;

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

// A LaTeX project of k_files files of about 1 KiB in 20 chapters.
void write_project(const fs::path& root) {
    for (int i = 0; i < k_files; ++i) {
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
    if (!prepare_history_repository(root, *history_scan_project(root))) {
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

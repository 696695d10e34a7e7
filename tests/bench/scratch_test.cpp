// The benchmarks' scratch space is gone once a benchmark program has ended, however it ended, and
// is never made inside a git work tree.
#include "tests/support/forked_child.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;

struct Probe {
    pid_t pid = -1;
    fs::path scratch;
    int go = -1; // a byte written here lets the probe end
};

// Starts the probe with TMPDIR set to `temporary`; returns once it has printed its scratch folder.
Probe start_probe(const std::string& how, const fs::path& temporary, const fs::path& extra) {
    int output[2];
    int input[2];
    if (::pipe(output) != 0 || ::pipe(input) != 0)
        return {};
    const testing::PreparedExec probe(QUILLORA_SCRATCH_PROBE_PATH, {how, extra.string()},
                                      {{"TMPDIR", temporary.string()}});
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(output[1], 1);
        ::dup2(input[0], 0);
        for (int fd : {output[0], output[1], input[0], input[1]})
            ::close(fd);
        probe.exec();
    }
    ::close(output[1]);
    ::close(input[0]);
    std::string line;
    char c;
    while (::read(output[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    ::close(output[0]);
    return {pid, line, input[1]};
}

int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// After an abnormal end the watcher removes the folders on its own; it is given 30 seconds.
bool gone_soon(const fs::path& folder) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fs::exists(folder) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !fs::exists(folder);
}

struct Ending {
    const char* how;
    int signal;      // sent once the probe has made its files; 0 for none
    bool exits_zero; // a normal end
};

TEST(BenchScratch, NothingIsLeftHoweverTheProgramEnds) {
    const Ending endings[] = {
        {"exit", 0, true},       {"abort", 0, false},      {"throw", 0, false},
        {"wait", SIGINT, false}, {"wait", SIGTERM, false}, {"wait", SIGKILL, false},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(std::string(ending.how) + " " + std::to_string(ending.signal));
        testing::TempDir temporary;
        testing::TempDir outside;
        auto extra = outside / "extra";
        auto probe = start_probe(ending.how, temporary.path(), extra);
        ASSERT_GT(probe.pid, 0);
        ASSERT_FALSE(probe.scratch.empty());
        EXPECT_EQ(probe.scratch.parent_path(), temporary.path());
        EXPECT_TRUE(fs::exists(probe.scratch / "made-here.txt"));
        EXPECT_TRUE(fs::exists(probe.scratch / "child/inner/f"));
        EXPECT_TRUE(fs::exists(extra / "inside"));
        ASSERT_EQ(::write(probe.go, "\n", 1), 1);
        ::close(probe.go);
        if (ending.signal)
            ::kill(probe.pid, ending.signal);
        int status = wait_for(probe.pid);
        if (ending.exits_zero) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            // A normal end removes everything before the exit status is known.
            EXPECT_FALSE(fs::exists(probe.scratch));
            EXPECT_FALSE(fs::exists(extra));
        } else {
            EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            EXPECT_TRUE(gone_soon(probe.scratch));
            EXPECT_TRUE(gone_soon(extra));
        }
        EXPECT_TRUE(fs::is_empty(temporary.path()));
    }
}

// A temporary folder inside a git work tree is refused before anything is made there: a project
// the benchmarks made in it would find the repository around it and write to it.
TEST(BenchScratch, ATemporaryFolderInsideAWorkTreeIsRefused) {
    testing::TempDir dir(testing::scratch_root());
    const auto repo = dir / "repo";
    fs::create_directories(repo / "tmp/deeper");
    ASSERT_EQ(testing::shell_transcript("git init -q '" + repo.string() + "' 2>&1"), "");
    const fs::path temporaries[] = {repo / "tmp/deeper", repo};
    for (const auto& temporary : temporaries) {
        SCOPED_TRACE(temporary);
        const auto before = testing::tree_snapshot(repo);
        auto said = testing::shell_transcript(
            "TMPDIR='" + temporary.string() + "' '" + QUILLORA_SCRATCH_PROBE_PATH "' exit '" +
            (dir / "extra").string() + "' 2>&1 </dev/null; echo \"status $?\"");
        EXPECT_NE(said.find("inside the git work tree " + repo.string()), std::string::npos)
            << said;
        EXPECT_TRUE(said.ends_with("\nstatus 5\n")) << said;
        EXPECT_EQ(testing::tree_snapshot(repo), before);
        EXPECT_FALSE(fs::exists(dir / "extra"));
    }
}

} // namespace
} // namespace quillora

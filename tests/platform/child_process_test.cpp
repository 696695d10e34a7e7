#include "platform/fs/folder.hpp"
#include "platform/process/child_process.hpp"
#include "platform/runtime/watch.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

ChildSpec shell(const std::string& script) {
    return ChildSpec{"/bin/sh", {"-c", script}, {}, {}};
}

auto soon(std::chrono::milliseconds after) {
    return std::chrono::steady_clock::now() + after;
}

// Whether the process is gone or only a zombie waiting for its reaper.
bool process_gone_now(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return true;
    std::string content;
    std::getline(stat, content);
    auto close = content.rfind(')');
    return close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z';
}

// A killed process needs a moment to be scheduled and die; a live one stays for 30 seconds.
bool process_ended(int pid) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!process_gone_now(pid)) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(ChildProcess, CollectsEveryByteOfBothStreamsWhileTheChildRuns) {
    // Far more than a pipe buffer on both streams at once: a runner that drained one stream
    // after the other, or only after the exit, would dead-lock here.
    auto run = run_child(shell("(yes out | head -c 3000000) & (yes err | head -c 2000000 >&2); "
                               "wait; exit 3"),
                         soon(60s), nullptr);
    ASSERT_EQ(run.end, ChildRun::End::Finished) << run.error;
    EXPECT_EQ(run.output.stdout_bytes.size(), 3000000u);
    EXPECT_EQ(run.output.stderr_bytes.size(), 2000000u);
    EXPECT_TRUE(run.output.stdout_bytes.starts_with("out\nout\n"));
    EXPECT_EQ(run.output.status.kind, ChildStatus::Kind::Exited);
    EXPECT_EQ(run.output.status.value, 3);
}

TEST(ChildProcess, RunsInTheWorkingFolderWithTheEnvironmentAndNoInput) {
    TempDir dir;
    auto spec = shell("pwd; echo \"$QUILLORA_PROBE\"; cat; echo done");
    spec.working_dir = dir.path();
    spec.environment = {{"QUILLORA_PROBE", "value with spaces"}};
    auto run = run_child(spec, soon(60s), nullptr);
    ASSERT_EQ(run.end, ChildRun::End::Finished) << run.error;
    auto expected = std::filesystem::canonical(dir.path()).string() + "\nvalue with spaces\ndone\n";
    EXPECT_EQ(run.output.stdout_bytes, expected);
}

// A relative program taken from the working folder: an open folder's handle path as that folder
// starts the program that folder holds, under the name given, even after a link took the
// folder's path; taken from the caller's folder, the name is made absolute there.
TEST(ChildProcess, ARelativeProgramIsTakenFromTheFolderTheSpecSays) {
    TempDir dir;
    for (const char* name : {"held", "other"})
        testing::write_executable(dir / name / "prog",
                                  std::string("#!/bin/sh\necho \"$0 ") + name + "\"\n");
    auto held = Folder::open(dir / "held");
    ASSERT_TRUE(held) << held.error();
    std::filesystem::rename(dir / "held", dir / "aside");
    std::filesystem::create_directory_symlink(dir / "other", dir / "held");
    ChildSpec spec{"./prog", {}, held->handle_path(), {}, std::nullopt, ProgramFrom::WorkingFolder};
    auto run = run_child(spec, soon(60s), nullptr);
    ASSERT_EQ(run.end, ChildRun::End::Finished) << run.error;
    EXPECT_EQ(run.output.stdout_bytes, "./prog held\n");
    spec.from = ProgramFrom::CallersFolder;
    run = run_child(spec, soon(60s), nullptr);
    EXPECT_EQ(run.end, ChildRun::End::StartFailed) << run.output.stdout_bytes;
}

TEST(ChildProcess, ReportsTheSignalThatKilledTheChild) {
    auto run = run_child(shell("kill -9 $$"), soon(60s), nullptr);
    ASSERT_EQ(run.end, ChildRun::End::Finished) << run.error;
    EXPECT_EQ(run.output.status.kind, ChildStatus::Kind::Signaled);
    EXPECT_EQ(run.output.status.value, 9);
}

TEST(ChildProcess, AMissingProgramFailsToStart) {
    auto run = run_child(ChildSpec{"/nonexistent/tool", {"x"}, {}, {}}, soon(60s), nullptr);
    EXPECT_EQ(run.end, ChildRun::End::StartFailed);
    EXPECT_EQ(run.error, "No such file or directory (os error 2)");
}

// Runs `script` (which writes its grandchild's pid to `pid_file`) until the deadline; a machine
// too busy to let the shell start the grandchild before the deadline shows nothing, so the run is
// tried again with a longer one. The grandchild's pid, or 0.
int run_until_the_deadline(const std::string& script, const std::filesystem::path& pid_file) {
    for (auto deadline : {500ms, 2000ms, 8000ms, 30000ms}) {
        std::filesystem::remove(pid_file);
        auto run = run_child(shell(script), soon(deadline), nullptr);
        EXPECT_EQ(run.end, ChildRun::End::TimedOut);
        auto written = testing::read_text(pid_file);
        if (!written.empty() && written.back() == '\n')
            return std::stoi(written);
    }
    ADD_FAILURE() << "the shell never started its grandchild";
    return 0;
}

TEST(ChildProcess, TheDeadlineKillsTheWholeProcessGroup) {
    TempDir dir;
    auto pid_file = dir / "grandchild.pid";
    // The child starts a grandchild and waits; the grandchild holds the pipes too.
    int grandchild =
        run_until_the_deadline("sleep 30 & echo $! > '" + pid_file.string() + "'; wait", pid_file);
    ASSERT_NE(grandchild, 0);
    EXPECT_TRUE(process_ended(grandchild));
}

TEST(ChildProcess, AGrandchildHoldingThePipesAfterTheChildExitsEndsAtTheDeadline) {
    TempDir dir;
    auto pid_file = dir / "grandchild.pid";
    int grandchild = run_until_the_deadline(
        "sleep 30 & echo $! > '" + pid_file.string() + "'; exit 0", pid_file);
    ASSERT_NE(grandchild, 0);
    EXPECT_TRUE(process_ended(grandchild));
}

TEST(ChildProcess, TheCancelSignalEndsARunningChild) {
    Watch<bool> shutdown(false);
    auto receiver = shutdown.subscribe();
    std::thread sender([&] {
        std::this_thread::sleep_for(300ms);
        shutdown.send(true);
    });
    auto run = run_child(shell("sleep 30"), soon(60s), &receiver);
    sender.join();
    EXPECT_EQ(run.end, ChildRun::End::Cancelled);
}

TEST(ChildProcess, ASignalAlreadySetStartsNothing) {
    TempDir dir;
    Watch<bool> shutdown(false);
    shutdown.send(true);
    auto receiver = shutdown.subscribe(); // has seen the value: only the current value tells
    auto run = run_child(shell("touch '" + (dir / "started").string() + "'"), soon(60s), &receiver);
    EXPECT_EQ(run.end, ChildRun::End::Cancelled);
    EXPECT_FALSE(std::filesystem::exists(dir / "started"));
}

TEST(ChildProcess, AClosedSignalCancelsToo) {
    auto shutdown = std::make_unique<Watch<bool>>(false);
    auto receiver = shutdown->subscribe();
    shutdown.reset();
    EXPECT_EQ(run_child(shell("true"), soon(60s), &receiver).end, ChildRun::End::Cancelled);
}

} // namespace
} // namespace quillora

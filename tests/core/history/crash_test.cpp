// Stops a recording at every step of its publish sequence in a child process (as a crash would)
// and checks that the next history operation finishes or cleans up, with nothing captured lost.
#include "core/history/history_repository.hpp"
#include "core/history/history_state.hpp"
#include "core/history/project_access.hpp"
#include "core/history/recording.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/status.hpp"
#include "core/projects/tree_scan.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace quillora {
namespace {

using testing::git;
using testing::write_bytes;

// Runs a snapshot in a child process that ends abruptly when it reaches `stop_at`.
int snapshot_killed_at(const std::filesystem::path& project, RecordingStep stop_at) {
    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        set_recording_hook([stop_at](RecordingStep step) {
            if (step == stop_at)
                ::_exit(42);
        });
        auto result = snapshot_history(project, "docs(history): interrupted");
        ::_exit(result ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

enum class NextStep { Retry, Snapshot };

// The publish steps the recording is stopped at, with the names of their rows.
const std::pair<RecordingStep, const char*> k_publish_steps[] = {
    {RecordingStep::Captured, "captured"},
    {RecordingStep::LockTaken, "lock_taken"},
    {RecordingStep::CommitCreated, "commit_created"},
    {RecordingStep::TemporaryIndex, "temporary_index"},
    {RecordingStep::BranchMoved, "branch_moved"},
    {RecordingStep::IndexReplaced, "index_replaced"},
    {RecordingStep::LockReleased, "lock_released"},
};

// A row: the step the recording is stopped at, and what the next history operation is. The rows
// are independent (a project of their own each), so each is a test of its own, run side by side
// by ctest.
class EveryPublishStep : public ::testing::TestWithParam<std::tuple<NextStep, std::size_t>> {};

TEST_P(EveryPublishStep, EveryPublishStepRecovers) {
    const auto next = std::get<0>(GetParam());
    const auto step = k_publish_steps[std::get<1>(GetParam())].first;
    testing::TempDir dir;
    auto project = dir / "p";
    write_bytes(project / "main.tex", "v1\n");
    ASSERT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));
    write_bytes(project / "main.tex", "v2\n");
    ASSERT_EQ(snapshot_killed_at(project, step), 42);

    if (next == NextStep::Retry) {
        auto retried = retry_history(project);
        ASSERT_TRUE(retried) << retried.error();
    } else {
        write_bytes(project / "other.tex", "later\n");
        auto later = snapshot_history(project, "docs(history): later");
        ASSERT_TRUE(later) << later.error();
        EXPECT_EQ(git(project, {"show", "HEAD:other.tex"}).output, "later\n");
    }
    EXPECT_EQ(git(project, {"show", "HEAD:main.tex"}).output, "v2\n");
    auto state = testing::stored_history_state(project);
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE(state->pending.empty());
    EXPECT_FALSE(state->warning);
    // The interrupted operation made at most one commit.
    auto log = git(project, {"log", "--format=%s"}).output;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), next == NextStep::Retry ? 2 : 3) << log;
    testing::expect_repository_sound(project);
    EXPECT_EQ(git(project, {"status", "--porcelain"}).output, "");
    for (const auto& entry : std::filesystem::directory_iterator(project / ".git"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("index.orvel-")) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    HistoryCrashSafety, EveryPublishStep,
    ::testing::Combine(::testing::Values(NextStep::Retry, NextStep::Snapshot),
                       ::testing::Range(std::size_t{0}, std::size(k_publish_steps))),
    [](const ::testing::TestParamInfo<EveryPublishStep::ParamType>& info) {
        // The next operation after the step: "retry_after_branch_moved".
        return std::string(std::get<0>(info.param) == NextStep::Retry ? "retry" : "snapshot") +
               "_after_" + k_publish_steps[std::get<1>(info.param)].second;
    });

TEST(HistoryCrashSafety, StagedChangeWhileTemporaryIndexWaitsIsRefused) {
    testing::TempDir dir;
    auto project = dir / "p";
    write_bytes(project / "main.tex", "v1\n");
    ASSERT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));
    write_bytes(project / "main.tex", "v2\n");
    ASSERT_EQ(snapshot_killed_at(project, RecordingStep::BranchMoved), 42);
    // The user stages something while our lock file is still there: git refuses.
    write_bytes(project / "x.tex", "x\n");
    EXPECT_NE(git(project, {"add", "x.tex"}).exit_code, 0);
    // Once the lock is gone (removed by hand), a staged change must not be replaced.
    std::filesystem::remove(project / ".git" / "index.lock");
    ASSERT_EQ(git(project, {"add", "x.tex"}).exit_code, 0);
    EXPECT_EQ(testing::error_of(retry_history(project)),
              "Git index changed during interrupted history recording; preserve staged changes "
              "and resolve the index first");
    EXPECT_NE(git(project, {"diff", "--cached", "--name-only", "HEAD~1"}).output.find("x.tex"),
              std::string::npos)
        << "the staged file is still staged";
}

} // namespace
} // namespace quillora

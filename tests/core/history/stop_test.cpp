// The history's steps hear the shutdown while they read a project and build a commit: they answer
// "Backend is shutting down", publish nothing and leave nothing of their own pending, also where
// another program holds the git index; an older pending operation stays for a retry.
#include "core/backend/shutdown_check.hpp"
#include "core/history/history_repository.hpp"
#include "core/history/history_state.hpp"
#include "core/history/project_access.hpp"
#include "core/history/project_files.hpp"
#include "core/history/recording.hpp"
#include "core/history/snapshots.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/runtime/watch.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quillora {
namespace {

using testing::git;
using testing::write_bytes;

constexpr int k_files = 200;

// A project of k_files files recorded once and all changed since.
struct ChangedProject {
    ChangedProject() {
        for (int i = 0; i < k_files; ++i)
            write_bytes(path(i), "one\n");
        EXPECT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));
        head = git(project, {"rev-parse", "HEAD"}).output;
        for (int i = 0; i < k_files; ++i)
            write_bytes(path(i), "two\n");
    }
    std::filesystem::path path(int i) const {
        return project / ("part" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".tex");
    }

    testing::TempDir dir;
    std::filesystem::path project = dir / "p";
    std::string head;
};

TEST(HistoryStopTest, StepsStoppedMidWayPublishNothing) {
    enum class Raised { DuringTheRead, AtTheCommit };
    enum class Step { Snapshot, AcceptedChanges };
    struct Case {
        const char* name;
        Step step;
        Raised raised;
        bool index_held; // by another program
    };
    const Case cases[] = {
        {"snapshot, while it reads the files", Step::Snapshot, Raised::DuringTheRead, false},
        {"snapshot, its commit made but not published", Step::Snapshot, Raised::AtTheCommit, false},
        {"snapshot, the index held elsewhere", Step::Snapshot, Raised::DuringTheRead, true},
        {"accepted changes, at the commit", Step::AcceptedChanges, Raised::AtTheCommit, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChangedProject fixture;
        if (c.index_held)
            write_bytes(fixture.project / ".git/index.lock", "another program\n");
        Watch<bool> shutdown{false};
        auto stop = shutdown.subscribe();
        int entries = 0;
        if (c.raised == Raised::DuringTheRead) {
            set_scan_entry_hook([&](const std::filesystem::path&) {
                if (++entries == k_files / 2)
                    shutdown.send(true);
            });
        } else {
            set_recording_hook([&](RecordingStep step) {
                if (step == RecordingStep::CommitCreated)
                    shutdown.send(true);
            });
        }
        SnapshotResult result;
        if (c.step == Step::Snapshot) {
            result = snapshot_history(fixture.project, "docs(history): two", &stop);
        } else {
            FilePatch patch;
            for (int i = 0; i < k_files; ++i)
                patch[fixture.path(i).lexically_relative(fixture.project).generic_string()] =
                    Bytes{'t', 'w', 'o', '\n'};
            result = record_accepted_in_history(fixture.project, "accepted-operation",
                                                std::move(patch), {}, std::nullopt, nullptr, &stop);
        }
        set_scan_entry_hook(nullptr);
        set_recording_hook(nullptr);

        ASSERT_FALSE(result) << "went on after the stop";
        EXPECT_EQ(result.error(), k_shutting_down);
        EXPECT_EQ(git(fixture.project, {"rev-parse", "HEAD"}).output, fixture.head)
            << "a commit was published after the stop";
        EXPECT_EQ(std::filesystem::exists(fixture.project / ".git/index.lock"), c.index_held);
        // Nothing was pending before the step: its own capture is gone, and nothing else is.
        auto state = testing::stored_history_state(fixture.project);
        ASSERT_TRUE(state) << state.error();
        EXPECT_TRUE(state->pending.empty());
        EXPECT_FALSE(state->warning) << *state->warning;
    }
}

// An older operation waits in `pending` for a retry (its commit met a busy index) when a snapshot
// is stopped while it commits the pending operations: the snapshot's own capture is dropped and
// nothing of it is recorded, whether the stop came at the older operation's commit (which stays
// pending, as it was) or at the snapshot's own (the older one is recorded first).
TEST(HistoryStopTest, AStoppedStepDropsOnlyItsOwnCapture) {
    const std::string older = "older-operation";
    for (int stopped_commit : {1, 2}) {
        SCOPED_TRACE("stopped at commit " + std::to_string(stopped_commit));
        ChangedProject fixture;
        write_bytes(fixture.project / ".git/index.lock", "another program\n");
        FilePatch patch;
        patch[fixture.path(0).lexically_relative(fixture.project).generic_string()] =
            Bytes{'t', 'w', 'o', '\n'};
        auto busy = record_accepted_in_history(fixture.project, older, patch, {}, std::nullopt);
        ASSERT_FALSE(busy) << "recorded through a busy index";
        std::filesystem::remove(fixture.project / ".git/index.lock");
        auto before = testing::stored_history_state(fixture.project);
        ASSERT_TRUE(before && before->pending.size() == 1u);

        Watch<bool> shutdown{false};
        auto stop = shutdown.subscribe();
        int commits = 0;
        set_recording_hook([&](RecordingStep step) {
            if (step == RecordingStep::CommitCreated && ++commits == stopped_commit)
                shutdown.send(true);
        });
        auto result = snapshot_history(fixture.project, "docs(history): two", &stop);
        set_recording_hook(nullptr);

        ASSERT_FALSE(result) << "went on after the stop";
        EXPECT_EQ(result.error(), k_shutting_down);
        auto state = testing::stored_history_state(fixture.project);
        ASSERT_TRUE(state) << state.error();
        EXPECT_NE(state->warning.value_or(""), k_shutting_down);
        auto head = git(fixture.project, {"rev-parse", "HEAD"}).output;
        auto count = git(fixture.project, {"rev-list", "--count", "HEAD"}).output;
        if (stopped_commit == 1) {
            EXPECT_EQ(head, fixture.head) << "a commit was published after the stop";
            ASSERT_EQ(state->pending.size(), 1u) << "the older operation was dropped";
            EXPECT_EQ(state->pending.front().id, older);
            EXPECT_EQ(state->pending.front().patch, before->pending.front().patch);
            EXPECT_EQ(state->pending.front().head, before->pending.front().head);
        } else {
            EXPECT_TRUE(state->pending.empty()) << state->pending.front().id;
            EXPECT_NE(std::find(state->completed.begin(), state->completed.end(), older),
                      state->completed.end());
            EXPECT_EQ(count, "2\n") << "the snapshot's own commit was published";
            EXPECT_NE(git(fixture.project, {"log", "-1", "--format=%B"}).output.find(older),
                      std::string::npos);
        }
        testing::expect_repository_sound(fixture.project);
    }
}

// A snapshot hears the stop before each new file it reads: stopped as the first of many new
// files is read, it reads no other and answers the stop.
TEST(HistoryStopTest, ASnapshotReadsNoNewFileAfterTheStop) {
    ChangedProject fixture;
    for (int i = 0; i < 40; ++i)
        write_bytes(fixture.project / "fresh" / ("new" + std::to_string(i) + ".tex"), "new\n");
    Watch<bool> shutdown{false};
    auto stop = shutdown.subscribe();
    std::vector<std::string> read_after_stop;
    bool stopped = false;
    set_worktree_read_hook([&](const std::string& path) {
        if (!path.starts_with("fresh/"))
            return;
        if (stopped)
            read_after_stop.push_back(path);
        stopped = true;
        shutdown.send(true);
    });
    auto result = snapshot_history(fixture.project, "docs(history): new", &stop);
    set_worktree_read_hook(nullptr);
    ASSERT_FALSE(result) << "went on after the stop";
    EXPECT_EQ(result.error(), k_shutting_down);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(read_after_stop, std::vector<std::string>{});
    EXPECT_EQ(git(fixture.project, {"rev-parse", "HEAD"}).output, fixture.head);
}

// A scan run inside a ScanStop ends once it is raised; scans outside it, and after it, go on.
TEST(HistoryStopTest, ScansInsideAScanStopEndAtTheStop) {
    ChangedProject fixture;
    bool raised = false;
    std::size_t files = 0;
    {
        ScanStop scans([&] { return raised; });
        auto first = scan_workspace_files(fixture.project);
        ASSERT_TRUE(first) << "not raised yet: " << first.error();
        files = first->size();
        raised = true;
        auto stopped = scan_workspace_files(fixture.project);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error(), k_shutting_down);
    }
    auto after = scan_workspace_files(fixture.project);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->size(), files);
    EXPECT_GE(files, static_cast<std::size_t>(k_files));
}

} // namespace
} // namespace quillora

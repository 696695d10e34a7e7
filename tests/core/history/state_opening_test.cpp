// The history state is read and saved through the opening its caller holds (the history step's,
// or the command entry's), never through one made again from the project's path: the project
// folder, or its `.git`, swapped around a save never puts the state into another folder, and the
// settle of a restore a kill cut refuses a link at the project's path by name.
#include "core/history/history_repository.hpp"
#include "core/history/project_access.hpp"
#include "core/history/recording.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/restore.hpp"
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

namespace fs = std::filesystem;
using testing::git;
using testing::write_bytes;

// A project with a history and a change since its first version, and another folder (a
// repository of its own) that a swap puts at the project's path or at its `.git`.
class StateOpening : public ::testing::Test {
  public:
    void SetUp() override {
        write_bytes(project / "main.tex", "main\n");
        ASSERT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));
        write_bytes(project / "main.tex", "main changed\n");
        write_bytes(other / "main.tex", "OUTSIDE\n");
        testing::git_init(other);
        EXPECT_EQ(git(other, {"add", "-A"}).exit_code, 0);
        EXPECT_EQ(git(other, {"commit", "-q", "-m", "theirs"}).exit_code, 0);
        other_before = testing::tree_snapshot(other);
    }
    void TearDown() override { set_recording_hook({}); }

    testing::TempDir dir;
    fs::path project = dir / "p";
    fs::path away = dir / "p.away";
    fs::path other = dir / "other";
    std::map<std::string, std::string> other_before;
};

enum class Swap { ProjectForFolder, ProjectForLink, GitForLink };

// Puts the swap in place: the project folder itself stays whole at `away` (or at its path, for a
// swapped `.git`).
void swap(Swap kind, const fs::path& project, const fs::path& away, const fs::path& other) {
    switch (kind) {
    case Swap::ProjectForFolder:
        fs::rename(project, away);
        fs::rename(other, project);
        return;
    case Swap::ProjectForLink:
        fs::rename(project, away);
        fs::create_directory_symlink(other, project);
        return;
    case Swap::GitForLink:
        fs::rename(project / ".git", project / ".git.away");
        fs::create_directory_symlink(other / ".git", project / ".git");
        return;
    }
}

// Undoes `swap`.
void undo(Swap kind, const fs::path& project, const fs::path& away, const fs::path& other) {
    switch (kind) {
    case Swap::ProjectForFolder:
        fs::rename(project, other);
        fs::rename(away, project);
        return;
    case Swap::ProjectForLink:
        fs::remove(project);
        fs::rename(away, project);
        return;
    case Swap::GitForLink:
        fs::remove(project / ".git");
        fs::rename(project / ".git.away", project / ".git");
        return;
    }
}

// A snapshot with the project folder or its `.git` swapped at a moment around the state's saves
// (just after the capture is saved, before the checks whose failure is saved as the warning, and
// once the commit is published, before the state records it): the other folder receives nothing,
// and the state the step saved is in the project's own folder.
TEST_F(StateOpening, SwapsAroundTheStateSaveNeverMoveTheState) {
    const std::pair<Swap, const char*> swaps[] = {{Swap::ProjectForFolder, "project for a folder"},
                                                  {Swap::ProjectForLink, "project for a link"},
                                                  {Swap::GitForLink, ".git for a link"}};
    const RecordingStep moments[] = {RecordingStep::Captured, RecordingStep::Checking,
                                     RecordingStep::LockReleased};
    int round = 0;
    for (const auto& [kind, name] : swaps) {
        for (auto moment : moments) {
            SCOPED_TRACE(std::string(name) + " at step " +
                         std::to_string(static_cast<int>(moment)));
            write_bytes(project / "main.tex", "round " + std::to_string(++round) + "\n");
            auto message = "docs(history): round " + std::to_string(round);
            bool swapped = false;
            set_recording_hook([&, kind = kind, moment = moment](RecordingStep at) {
                if (at != moment || swapped)
                    return;
                swap(kind, project, away, other);
                swapped = true;
            });
            auto made = snapshot_history(project, message);
            set_recording_hook({});
            ASSERT_TRUE(swapped);
            undo(kind, project, away, other);
            EXPECT_EQ(testing::tree_snapshot(other), other_before) << testing::error_text(made);
            EXPECT_FALSE(fs::exists(other / ".codexorvel"));
            // The project's own state holds the step: its operation still pending (with the
            // failure as the warning where the project folder was still in its place to take
            // it: a folder moved away refuses the write), or recorded.
            auto state = testing::stored_history_state(project);
            ASSERT_TRUE(state) << state.error();
            if (made) {
                EXPECT_TRUE(state->pending.empty());
            } else {
                EXPECT_NE(made.error().find("moved or replaced"), std::string::npos)
                    << made.error();
                if (kind == Swap::GitForLink) {
                    EXPECT_EQ(state->warning, made.error());
                }
                ASSERT_FALSE(state->pending.empty());
                EXPECT_EQ(state->pending.back().message, message);
            }
            // Undone, the project's history goes on and records what was left.
            auto again = snapshot_history(project, "docs(history): again");
            ASSERT_TRUE(again) << again.error();
            EXPECT_TRUE(testing::stored_history_state(project)->pending.empty());
            EXPECT_EQ(testing::tree_snapshot(other), other_before);
        }
    }
}

// The history's writes outside a recording, each made with the project's path already a link to
// the other folder (which holds a state of its own): the ones given the caller's opening find the
// folder it holds moved from its place and write nothing; the others begin their step at the
// path and refuse the link by name. Nothing of the other folder changes.
TEST_F(StateOpening, WritesOutsideARecordingGoThroughTheCallersOpening) {
    ASSERT_TRUE(testing::store_history_state(other, HistoryState{}));
    other_before = testing::tree_snapshot(other);
    auto refused = project.string() + ": " + ProjectHandle::k_project_folder_is_link;
    struct Write {
        const char* name;
        std::function<std::string(ProjectHandle&)> run; // the failure text, empty on success
        const char* expected; // "refused", "no step", or null: never fails
        Swap swap = Swap::ProjectForLink;
    };
    const fs::path& root = project;
    auto held_warning = [&](ProjectHandle& opening) {
        set_history_warning(opening, root, "held");
        return std::string();
    };
    const Write writes[] = {
        {"a warning through the entry's opening", held_warning, nullptr},
        {"a warning through the entry's opening, the path taken by a folder", held_warning, nullptr,
         Swap::ProjectForFolder},
        {"a warning by path",
         [&](ProjectHandle&) {
             set_history_warning(root, "by path");
             return std::string();
         },
         nullptr},
        {"the prompt setting",
         [&](ProjectHandle&) {
             return testing::error_text(set_history_include_prompt(root, true));
         },
         "refused"},
        {"a retry", [&](ProjectHandle&) { return testing::error_text(retry_history(root)); },
         "refused"},
        {"the state by path outside a step",
         [&](ProjectHandle&) {
             return testing::error_text(save_history_state(root, HistoryState{}));
         },
         "no step"},
    };
    for (const auto& write : writes) {
        SCOPED_TRACE(write.name);
        auto opening = open_project_handle(project);
        ASSERT_TRUE(opening);
        swap(write.swap, project, away, other);
        auto error = write.run(*opening);
        undo(write.swap, project, away, other);
        EXPECT_EQ(testing::tree_snapshot(other), other_before) << error;
        if (!write.expected) {
            EXPECT_TRUE(error.empty());
        } else if (std::string(write.expected) == "refused") {
            EXPECT_EQ(error, refused);
        } else {
            EXPECT_EQ(error, project.string() + ": " + k_no_step_opening);
        }
    }
    auto state = testing::stored_history_state(project);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->warning);
    EXPECT_FALSE(state->include_prompt);
    // In its place, the caller's opening takes the warning.
    auto opening = open_project_handle(project);
    ASSERT_TRUE(opening);
    set_history_warning(*opening, project, "held");
    EXPECT_EQ(testing::stored_history_state(project)->warning, "held");
}

// An accepted change committed by a caller that holds only the history lock (as the commit of a
// recovered application does) still names the files it could not record in the warning: the
// warning is saved through the step's opening, not dropped for want of one.
TEST_F(StateOpening, AnAcceptedChangeOutsideAStepSavesTheWarningOfUnrecordedNames) {
    write_bytes(project / "n\xff.tex", "not utf-8\n");
    auto guard = lock_history(project, nullptr);
    ASSERT_TRUE(guard);
    FilePatch patch = {{"main.tex", testing::bytes_of("accepted\n")}};
    write_bytes(project / "main.tex", "accepted\n");
    auto recorded = commit_accepted_changes(*guard, project, "accepted-1", patch, {}, std::nullopt);
    ASSERT_TRUE(recorded) << recorded.error();
    auto state = testing::stored_history_state(project);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE(state->warning);
    EXPECT_TRUE(state->warning->starts_with("Not recorded (file name is not valid UTF-8): "))
        << *state->warning;
}

// A restore killed after its first file leaves its marker; the project's path then becomes a
// link to a copy of the project (marker and all). The settle, begun outside any step as a
// proposal's check begins it, refuses the link by its path and changes nothing of the copy;
// inside a step begun before the swap it goes through that step's opening, never into the copy.
TEST_F(StateOpening, TheSettleOfACutRestoreRefusesALinkAtTheProjectPath) {
    write_bytes(project / "b.tex", "b one\n");
    ASSERT_TRUE(snapshot_history(project, "docs(history): one"));
    auto version = git(project, {"rev-parse", "HEAD"}).output;
    version.pop_back();
    write_bytes(project / "main.tex", "two\n");
    write_bytes(project / "b.tex", "b two\n");
    ASSERT_TRUE(snapshot_history(project, "docs(history): two"));
    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        set_restore_file_hook([](const std::string&) { ::_exit(42); });
        auto result = restore_history(project, version);
        ::_exit(result ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    ASSERT_TRUE(testing::stored_history_state(project)->restoring);
    fs::remove_all(other);
    ASSERT_EQ(std::system(("cp -a '" + project.string() + "' '" + other.string() + "'").c_str()),
              0);
    other_before = testing::tree_snapshot(other);

    {
        auto guard = lock_history(project, nullptr);
        ASSERT_TRUE(guard);
        swap(Swap::ProjectForLink, project, away, other);
        auto settled = settle_interrupted_restore(*guard, project);
        undo(Swap::ProjectForLink, project, away, other);
        EXPECT_EQ(testing::error_text(settled),
                  project.string() + ": " + ProjectHandle::k_project_folder_is_link);
    }
    EXPECT_EQ(testing::tree_snapshot(other), other_before);
    EXPECT_TRUE(testing::stored_history_state(project)->restoring) << "nothing settled yet";

    for (auto kind : {Swap::ProjectForLink, Swap::ProjectForFolder}) {
        SCOPED_TRACE(kind == Swap::ProjectForLink ? "a link" : "a folder");
        HistoryStepBeginning step;
        ASSERT_TRUE(step.begin(project));
        auto guard = lock_history(project, nullptr);
        ASSERT_TRUE(guard);
        swap(kind, project, away, other);
        auto settled = settle_interrupted_restore(*guard, project);
        undo(kind, project, away, other);
        EXPECT_NE(testing::error_text(settled).find(project.string()), std::string::npos)
            << testing::error_text(settled);
        EXPECT_EQ(testing::tree_snapshot(other), other_before);
    }

    // Undone, the next step settles the project's own restore.
    ASSERT_TRUE(snapshot_history(project, "docs(history): next"));
    EXPECT_FALSE(testing::stored_history_state(project)->restoring);
    EXPECT_EQ(testing::read_text(project / "main.tex"), "two\n");
    EXPECT_EQ(testing::tree_snapshot(other), other_before);
}

} // namespace
} // namespace quillora

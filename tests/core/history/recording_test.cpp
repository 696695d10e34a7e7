/*
 * Records versions of a small project and compares each outcome with what the real git says of the
 * same repository. The fixture makes a fresh project with its first commit; a test then edits
 * files, calls snapshot_history or retry_history, and checks the returned value, git's output and
 * the stored history state. A recording that is stopped after its changes were captured stays
 * pending in that state, so several tests clear the obstacle and retry to see the same changes
 * committed. The tests of races act from inside a recording through set_recording_hook and take
 * the hook off before they look at the outcome.
 */
#include "core/history/history_repository.hpp"
#include "core/history/history_state.hpp"
#include "core/history/project_access.hpp"
#include "core/history/project_files.hpp"
#include "core/history/queries.hpp"
#include "core/history/recording.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/status.hpp"
#include "core/history/storage/index_lock.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/hash.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

using testing::git;
using testing::write_bytes;

class Recording : public ::testing::Test {
  protected:
    // The first version meets a source, a PDF beside it that is left out as a by-product, and a
    // source in a subfolder. A fatal failure here makes googletest skip the test body, so the
    // tests can rely on a repository with one commit.
    void SetUp() override {
        write_bytes(project() / "main.tex", "\\section{Intro}\nHello.\n");
        write_bytes(project() / "main.pdf", "%PDF");
        write_bytes(project() / "chapters" / "one.tex", "One.\n");
        auto files = scan_workspace_files(project());
        ASSERT_TRUE(files);
        auto prepared = prepare_history_repository(project(), *files);
        ASSERT_TRUE(prepared) << prepared.error();
    }
    std::filesystem::path project() const { return m_dir / "project"; }
    // The line end that git prints is cut off, so that the id compares equal to those of the
    // history and can be passed back to git as an argument.
    std::string head() const {
        auto out = git(project(), {"rev-parse", "HEAD"}).output;
        return out.substr(0, out.find('\n'));
    }
    testing::TempDir m_dir;
};

TEST_F(Recording, FirstCommitAndSnapshotAgreeWithGit) {
    testing::expect_repository_sound(project());
    auto log = git(project(), {"log", "--format=%B"}).output;
    EXPECT_NE(log.find("docs(history): initial document\n\nOrvel-Operation: initial"),
              std::string::npos);
    auto tracked = git(project(), {"ls-files"}).output;
    EXPECT_EQ(tracked, ".gitignore\nchapters/one.tex\nmain.tex\n") << "main.pdf is a by-product";
    EXPECT_EQ(git(project(), {"status", "--porcelain"}).output, "");

    // One file is edited, one removed and one added, so a single snapshot has to carry all three
    // kinds of change; changed_files names them in path order, the removed one included.
    write_bytes(project() / "main.tex", "\\section{Intro}\nHello again.\n");
    std::filesystem::remove(project() / "chapters" / "one.tex");
    write_bytes(project() / "new.tex", "New.\n");
    auto snapshot = snapshot_history(project(), "docs(history): two\nlines");
    ASSERT_TRUE(snapshot) << snapshot.error();
    // The result has two layers: the outer one fails on an error, the inner one is empty when
    // there was nothing to commit.
    ASSERT_TRUE(*snapshot);
    EXPECT_EQ((*snapshot)->id, head());
    EXPECT_EQ((*snapshot)->changed_files,
              (std::vector<std::string>{"chapters/one.tex", "main.tex", "new.tex"}));
    EXPECT_TRUE((*snapshot)->message.starts_with("docs(history): two\nlines\n\nOrvel-Operation: "));
    testing::expect_repository_sound(project());
    EXPECT_EQ(git(project(), {"status", "--porcelain"}).output, "");

    // Nothing changed: no commit, and the operation still counts as completed.
    auto again = snapshot_history(project(), "docs(history): nothing");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    auto state = testing::stored_history_state(project());
    ASSERT_TRUE(state) << state.error();
    // These are "initial" from the preparation, the snapshot of three files and the snapshot that
    // made no commit.
    EXPECT_EQ(state->completed.size(), 3u);
    EXPECT_TRUE(state->pending.empty());

    // The user's own git still works in the same repository.
    write_bytes(project() / "user.tex", "mine\n");
    EXPECT_EQ(git(project(), {"add", "user.tex"}).exit_code, 0);
    EXPECT_EQ(git(project(), {"commit", "-qm", "user commit"}).exit_code, 0);
    testing::expect_repository_sound(project());
}

TEST_F(Recording, DetachedHeadRefusesBeforeCapturingAndABranchRecordsAgain) {
    std::string branch = git(project(), {"symbolic-ref", "--short", "HEAD"}).output;
    branch = branch.substr(0, branch.find('\n'));
    ASSERT_EQ(git(project(), {"checkout", "-q", "--detach"}).exit_code, 0);
    write_bytes(project() / "main.tex", "written while detached\n");
    auto refused = snapshot_history(project(), "docs(history): detached");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "History paused: check out a branch before committing");
    auto state = testing::stored_history_state(project());
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->pending.empty()) << "nothing was captured";

    // The branch and the detached HEAD name the same commit, so git carries the uncommitted edit
    // across the checkout. Nothing was held, so a new snapshot, not a retry, picks the edit up
    // from the folder.
    ASSERT_EQ(git(project(), {"checkout", "-q", branch}).exit_code, 0);
    auto snapshot = snapshot_history(project(), "docs(history): on the branch again");
    ASSERT_TRUE(snapshot) << snapshot.error();
    ASSERT_TRUE(*snapshot);
    EXPECT_EQ((*snapshot)->id, head());
    EXPECT_EQ(git(project(), {"show", "HEAD:main.tex"}).output, "written while detached\n");
    testing::expect_repository_sound(project());
}

TEST_F(Recording, ExternallyStagedChangesPauseAndRetryFinishes) {
    write_bytes(project() / "main.tex", "changed\n");
    write_bytes(project() / "staged.tex", "staged\n");
    git(project(), {"add", "staged.tex"});
    auto snapshot = snapshot_history(project(), "docs(history): paused");
    EXPECT_EQ(testing::error_of(snapshot),
              "History paused: commit or unstage externally staged changes first");
    auto state = testing::stored_history_state(project());
    // Unlike the refusal on a detached HEAD, this one comes after the capture: the edit of
    // main.tex is held until a retry can commit it.
    ASSERT_EQ(state->pending.size(), 1u);
    EXPECT_EQ(state->warning, testing::error_of(snapshot));
    auto status = read_history_status(project());
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["pending"], 1);
    EXPECT_EQ((*status)["blockedReason"], testing::error_of(snapshot));
    EXPECT_EQ(testing::error_of(retry_history(project())), testing::error_of(snapshot));

    // The user commits the staged file; the held operation moves onto the new HEAD.
    git(project(), {"commit", "-qm", "user"});
    // The user's commit had no -a, so main.tex in HEAD is still as it was when the operation was
    // captured. That is why the operation can go on top of a HEAD it was not made on.
    auto retried = retry_history(project());
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_TRUE(testing::stored_history_state(project())->pending.empty());
    EXPECT_EQ(git(project(), {"show", "HEAD:main.tex"}).output, "changed\n");
    testing::expect_repository_sound(project());
}

TEST_F(Recording, RetryRefusesWhenHeadChangedACapturedFile) {
    write_bytes(project() / "main.tex", "ours\n");
    write_bytes(project() / "x.tex", "x\n");
    git(project(), {"add", "x.tex"});
    ASSERT_FALSE(snapshot_history(project(), "docs(history): paused"));
    // With -a the commit takes main.tex as well as x.tex. The index is quiet again, but HEAD now
    // holds "theirs\n", not the text that the held "ours\n" was captured against.
    write_bytes(project() / "main.tex", "theirs\n");
    git(project(), {"commit", "-qam", "user edit"});
    auto before = testing::read_text(history_state_path(project()));
    EXPECT_EQ(testing::error_of(retry_history(project())),
              "History retry paused: HEAD changed a captured file. Captured changes remain "
              "available in .codexorvel/history-state.json");
    EXPECT_EQ(testing::read_text(history_state_path(project())), before);

    // The user goes to another branch: the held operation waits for the original one.
    git(project(), {"checkout", "-q", "-b", "side"});
    // The new branch starts at the same commit, so main.tex still conflicts, yet the answer is
    // about the branch: that check comes before the one of the captured files.
    EXPECT_EQ(testing::error_of(retry_history(project())),
              "History retry paused: return to the original branch");
}

TEST_F(Recording, PatchRulesForModesIgnoredAndExcludedPaths) {
    write_bytes(project() / "run.sh", "#!/bin/sh\n");
    git(project(), {"add", "run.sh"});
    // This sets the executable bit in the index and leaves the file on disk alone. The patch
    // carries contents without a mode, so the 100755 expected below has to come from git's own
    // entry.
    git(project(), {"update-index", "--chmod=+x", "run.sh"});
    git(project(), {"commit", "-qm", "script"});
    write_bytes(project() / "ignored.log", "tracked log\n");
    git(project(), {"add", "-f", "ignored.log"});
    git(project(), {"commit", "-qm", "log"});

    // Two of the five entries reach the commit. run.sh and ignored.log are tracked, and a tracked
    // file is recorded even under an ignored name; other.log is untracked and dropped, the path in
    // the state folder is excluded, and removing gone.tex, which HEAD does not have, changes
    // nothing.
    FilePatch patch = {{"run.sh", testing::bytes_of("#!/bin/sh\necho\n")},
                       {"ignored.log", testing::bytes_of("new log\n")},
                       {"other.log", testing::bytes_of("untracked log\n")},
                       {".codexorvel/x", testing::bytes_of("state")},
                       {"gone.tex", std::nullopt}};
    // record_history_operation is handed the guard of the history lock, so the test takes the lock
    // itself and keeps the guard alive through both calls.
    auto lock = history_lock(project());
    auto guard = lock->lock();
    ASSERT_TRUE(guard) << guard.error();
    auto recorded =
        record_history_operation(*guard, project(), "op-1", "docs(history): rules", patch);
    ASSERT_TRUE(recorded) << recorded.error();
    ASSERT_TRUE(*recorded);
    EXPECT_EQ((*recorded)->changed_files, (std::vector<std::string>{"ignored.log", "run.sh"}));
    EXPECT_NE(git(project(), {"ls-tree", "HEAD", "run.sh"}).output.find("100755"),
              std::string::npos);
    // Recording the same id again changes nothing.
    auto again = record_history_operation(*guard, project(), "op-1", "x", patch);
    // The id decides, not the content: "op-1" is completed, so the call succeeds with an empty
    // result and makes no commit with the message "x".
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    testing::expect_repository_sound(project());
}

TEST_F(Recording, ForeignIndexLockIsBusyAndKeepsTheOperation) {
    auto git_dir = project() / ".git";
    write_bytes(git_dir / "index.lock", "");
    write_bytes(project() / "main.tex", "edit\n");
    auto snapshot = snapshot_history(project(), "docs(history): busy");
    ASSERT_FALSE(snapshot);
    EXPECT_TRUE(snapshot.error().starts_with("Git index is busy: ")) << snapshot.error();
    EXPECT_TRUE(std::filesystem::exists(git_dir / "index.lock")) << "a foreign lock is kept";
    // The snapshot left its edit pending, so the retry meets the lock too. Once the file is gone,
    // that same edit is committed without a new snapshot.
    EXPECT_EQ(testing::error_of(retry_history(project())),
              "Git index is busy; retry after the external Git operation finishes");
    std::filesystem::remove(git_dir / "index.lock");
    ASSERT_TRUE(retry_history(project()));
    EXPECT_EQ(git(project(), {"show", "HEAD:main.tex"}).output, "edit\n");
    testing::expect_repository_sound(project());
}

// A recording that the index pauses ("History paused ...") says so before it takes git's index
// lock: the user's git, busy with the staged changes, never meets a lock of ours, and the pause is
// reported rather than a busy index.
TEST_F(Recording, StagedChangesPauseBeforeTheIndexLock) {
    // In the second round the staged file and the foreign lock stand in the way at once, so the
    // error shows which of the two is looked at first.
    const bool foreign_lock[] = {false, true};
    for (bool locked : foreign_lock) {
        SCOPED_TRACE(locked ? "the user's git holds the index lock" : "the index lock is free");
        auto lock = project() / ".git" / "index.lock";
        write_bytes(project() / "main.tex", locked ? "edit two\n" : "edit one\n");
        std::string staged = locked ? "staged-two.tex" : "staged-one.tex";
        write_bytes(project() / staged, "staged\n");
        ASSERT_EQ(git(project(), {"add", staged}).exit_code, 0);
        if (locked)
            write_bytes(lock, "");
        int locks_taken = 0;
        set_recording_hook([&](RecordingStep step) {
            if (step == RecordingStep::LockTaken)
                ++locks_taken;
        });
        auto snapshot = snapshot_history(project(), "docs(history): paused");
        // The hook refers to locks_taken, which ends with the round, so it is taken off before a
        // failed assertion can leave the loop.
        set_recording_hook(nullptr);
        EXPECT_EQ(testing::error_of(snapshot),
                  "History paused: commit or unstage externally staged changes first");
        EXPECT_EQ(locks_taken, 0);
        EXPECT_EQ(testing::stored_history_state(project())->warning, testing::error_of(snapshot));
        // git reset needs index.lock for itself, so the foreign one goes first; in the first round
        // there is none and remove just returns false. The retry then empties the pending list for
        // the next round.
        std::filesystem::remove(lock);
        ASSERT_EQ(git(project(), {"reset", "-q"}).exit_code, 0);
        ASSERT_TRUE(retry_history(project()));
    }
}

// The preconditions of a held operation come in their order: staged changes pause it before a
// moved HEAD is reported, and the stored warning is the pause.
TEST_F(Recording, StagedChangesAreReportedBeforeAMovedHead) {
    write_bytes(project() / "main.tex", "ours\n");
    write_bytes(project() / "x.tex", "x\n");
    ASSERT_EQ(git(project(), {"add", "x.tex"}).exit_code, 0);
    ASSERT_FALSE(snapshot_history(project(), "docs(history): held"));
    // HEAD has now moved past the commit the held operation was captured on, and the index is
    // quiet. Staging y.tex next makes both conditions true at once, so the error tells which is
    // checked first.
    ASSERT_EQ(git(project(), {"commit", "-qm", "user"}).exit_code, 0);
    write_bytes(project() / "y.tex", "y\n");
    ASSERT_EQ(git(project(), {"add", "y.tex"}).exit_code, 0);
    write_bytes(project() / "main.tex", "ours again\n");
    auto snapshot = snapshot_history(project(), "docs(history): behind the held one");
    EXPECT_EQ(testing::error_of(snapshot),
              "History paused: commit or unstage externally staged changes first");
    EXPECT_EQ(testing::stored_history_state(project())->warning, testing::error_of(snapshot));
}

// A git operation that began after the first checks but before the index lock was taken (its
// files written just before the lock) pauses the recording: the repository's state is checked
// again under the lock, and nothing is committed.
TEST_F(Recording, AGitOperationBegunBeforeTheIndexLockPausesTheRecording) {
    // git keeps these files in .git while a merge, a bisect or a revert is under way. Writing one
    // leaves the index alone, so a check for staged changes would not notice it.
    const char* state_files[] = {"MERGE_HEAD", "BISECT_LOG", "REVERT_HEAD"};
    for (const char* name : state_files) {
        SCOPED_TRACE(name);
        auto before = head();
        auto file = project() / ".git" / name;
        write_bytes(project() / "main.tex", std::string("edit beside ") + name + "\n");
        set_recording_hook([&](RecordingStep step) {
            if (step == RecordingStep::LockTaken)
                write_bytes(file, before + "\n");
        });
        auto snapshot = snapshot_history(project(), "docs(history): beside a git operation");
        set_recording_hook(nullptr);
        EXPECT_EQ(testing::error_of(snapshot),
                  "History paused during a Git merge, rebase or other operation");
        EXPECT_EQ(head(), before);
        std::filesystem::remove(file);
        ASSERT_TRUE(retry_history(project()));
    }
}

// What changed between the checks before the lock and the lock (written just before it) is
// checked again under the lock: a file staged, or HEAD moved to a commit whose tree the index does
// not match, pauses the recording and nothing is committed.
TEST_F(Recording, StagedChangesMadeBeforeTheIndexLockPauseTheRecording) {
    auto git_dir = project() / ".git";
    // An index with a file staged, and a commit of that index's tree on HEAD, made aside.
    write_bytes(project() / "aside.tex", "aside\n");
    ASSERT_EQ(git(project(), {"add", "aside.tex"}).exit_code, 0);
    std::filesystem::copy_file(git_dir / "index", m_dir / "staged-index");
    // write-tree stores the index as a tree and commit-tree wraps it in a commit on top of HEAD.
    // Neither moves a branch, so HEAD does not name the commit until update-ref makes it.
    auto tree = git(project(), {"write-tree"}).output;
    auto aside = git(project(),
                     {"commit-tree", tree.substr(0, tree.find('\n')), "-p", "HEAD", "-m", "aside"})
                     .output;
    aside = aside.substr(0, aside.find('\n'));
    ASSERT_EQ(git(project(), {"reset", "-q"}).exit_code, 0);
    auto branch = git(project(), {"symbolic-ref", "HEAD"}).output;
    branch = branch.substr(0, branch.find('\n'));
    const bool head_moves[] = {false, true};
    for (bool moves : head_moves) {
        SCOPED_TRACE(moves ? "HEAD moved" : "a file staged");
        auto before = head();
        write_bytes(project() / "main.tex", moves ? "edit two\n" : "edit one\n");
        set_recording_hook([&](RecordingStep step) {
            if (step != RecordingStep::LockTaken)
                return;
            if (moves) {
                // Only the branch moves. In this second round the index holds the "edit one\n"
                // that the first round's retry committed, while the tree of aside has main.tex as
                // SetUp wrote it, so index and HEAD no longer match.
                EXPECT_EQ(git(project(), {"update-ref", branch, aside}).exit_code, 0);
            } else {
                // The copy is made under another name and renamed over the index, which swaps the
                // file in one step. git add would have to create index.lock, the very lock this
                // recording uses.
                std::filesystem::copy_file(m_dir / "staged-index", git_dir / "index.aside");
                std::filesystem::rename(git_dir / "index.aside", git_dir / "index");
            }
        });
        auto snapshot = snapshot_history(project(), "docs(history): beside a staged change");
        set_recording_hook(nullptr);
        EXPECT_EQ(testing::error_of(snapshot),
                  "History paused: commit or unstage externally staged changes first");
        EXPECT_EQ(head(), moves ? aside : before);
        EXPECT_FALSE(std::filesystem::exists(git_dir / "index.lock"));
        // Each case is undone in its own way: moving the branch back makes HEAD match the
        // untouched index again, while the swapped index has to be reset to HEAD.
        if (moves)
            ASSERT_EQ(git(project(), {"update-ref", branch, before}).exit_code, 0);
        else
            ASSERT_EQ(git(project(), {"reset", "-q"}).exit_code, 0);
        ASSERT_TRUE(retry_history(project()));
        EXPECT_NE(head(), before);
    }
}

// HEAD moved before the checks before the lock and back before the lock: the index, quiet
// against the commit HEAD named during those checks, is checked again under the lock against
// the one it names then, and the change staged against it pauses the recording.
TEST_F(Recording, HeadMovedAwayAndBackBeforeTheIndexLockPausesTheRecording) {
    write_bytes(project() / "aside.tex", "aside\n");
    ASSERT_EQ(git(project(), {"add", "aside.tex"}).exit_code, 0);
    // Here aside.tex stays staged: the index equals the tree of the commit made next and differs
    // from HEAD by that one file.
    auto tree = git(project(), {"write-tree"}).output;
    auto aside = git(project(),
                     {"commit-tree", tree.substr(0, tree.find('\n')), "-p", "HEAD", "-m", "aside"})
                     .output;
    aside = aside.substr(0, aside.find('\n'));
    auto branch = git(project(), {"symbolic-ref", "HEAD"}).output;
    branch = branch.substr(0, branch.find('\n'));
    auto before = head();
    write_bytes(project() / "main.tex", "edit\n");
    set_recording_hook([&](RecordingStep step) {
        // At Checking the branch moves to aside, whose tree is the index, so nothing counts as
        // staged. At LockTaken it moves back, and aside.tex is a staged change again. A recording
        // that relied on the first answer would miss it.
        if (step == RecordingStep::Checking || step == RecordingStep::LockTaken) {
            auto to = step == RecordingStep::Checking ? aside : before;
            EXPECT_EQ(git(project(), {"update-ref", branch, to}).exit_code, 0);
        }
    });
    auto snapshot = snapshot_history(project(), "docs(history): beside a moved HEAD");
    set_recording_hook(nullptr);
    EXPECT_EQ(testing::error_of(snapshot),
              "History paused: commit or unstage externally staged changes first");
    EXPECT_EQ(head(), before);
    // The user's staging comes through the pause untouched, and the edit of main.tex has not
    // entered the index.
    EXPECT_EQ(git(project(), {"diff", "--cached", "--name-only"}).output, "aside.tex\n");
}

TEST_F(Recording, IndexPathsAndMarker) {
    auto repo = open_history_repo(project());
    auto paths = history_index_paths(repo->get(), "initial");
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->lock.filename(), "index.lock");
    // Hashing the id gives a file name of fixed length whatever the id holds: 12 characters, 40
    // hex digits and ".tmp", 56 in all. The marker keeps the id itself, after a prefix.
    EXPECT_EQ(paths->temporary.filename(),
              "index.orvel-" + sha1_hex(std::string_view("initial")) + ".tmp");
    EXPECT_EQ(index_lock_marker("initial"), "codex-orvel:initial");
}

TEST_F(Recording, AcceptedChangesMessageAndFilters) {
    // The contents come from the patch, not from the folder. HEAD has the first two lines of
    // main.tex, so one line is added and none removed, which the message gives as (+1/-0 lines);
    // build.aux is left out of both the message and changed_files.
    FilePatch patch = {{"main.tex", testing::bytes_of("\\section{Intro}\nHello.\nMore.\n")},
                       {"build.aux", testing::bytes_of("aux")}};
    auto recorded = record_accepted_in_history(project(), "proposal-1", patch, {"A", "B"},
                                               std::string("docs(agent): subject S"));
    ASSERT_TRUE(recorded) << recorded.error();
    ASSERT_TRUE(*recorded);
    EXPECT_EQ((*recorded)->message,
              "docs(agent): subject S\n\nmain.tex: extend (+1/-0 lines)\nSections: Intro\n"
              "After: More.\n\nUser prompts:\nA\n\n---\n\nB\n\nOrvel-Operation: proposal-1");
    EXPECT_EQ((*recorded)->changed_files, std::vector<std::string>{"main.tex"});
    auto twice = record_accepted_in_history(project(), "proposal-1", patch, {}, std::nullopt);
    ASSERT_TRUE(twice);
    EXPECT_FALSE(*twice);
}

} // namespace
} // namespace quillora

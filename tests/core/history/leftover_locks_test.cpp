// What a killed history step leaves in ".git" (git's lock files, libgit2's object temporaries) is
// cleared by the next step when the step's marker says it was ours and its owner is dead; a lock
// file of a live git process is never removed.
#include "core/history/history_repository.hpp"
#include "core/history/history_state.hpp"
#include "core/history/labels.hpp"
#include "core/history/project_access.hpp"
#include "core/history/recording.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/status.hpp"
#include "core/history/storage/index_lock.hpp"
#include "core/history/storage/step_marker.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/hash.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/history/recorded_project.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::expect_history_goes_on;
using testing::git;
using testing::trimmed;
using testing::write_bytes;

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A recorded project, and the markers a killed step leaves in it.
struct LockedProject : testing::RecordedProject {
    // A marker as a killed step leaves it: no one holds its lock.
    fs::path dead_marker(const std::string& lines) const {
        auto path = git_dir() / (std::string(k_step_marker_prefix) + "dead");
        write_bytes(path, "{\"began\":" + std::to_string(now_seconds() - 5) + "}\n" + lines);
        return path;
    }
};

FileIdentity lock_identity(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// The note of a lock file the step made, by the identity of the file at `path` now.
std::string lock_line(const fs::path& path, const std::string& relative,
                      const std::string& content) {
    auto id = lock_identity(path);
    return Json{
               {"lock", relative}, {"content", content}, {"device", id.device}, {"inode", id.inode}}
               .dump() +
           "\n";
}

// "<head>" in a text stands for the commit HEAD names.
std::string with_head(std::string text, const std::string& head) {
    if (auto at = text.find("<head>"); at != std::string::npos)
        text.replace(at, 6, head);
    return text;
}

struct LeftLock {
    const char* name;
    std::string relative;
    std::string content; // what the lock file holds, as noted
    enum { Identified, OwnName, Staged } note = Identified;
};

TEST(LeftoverLocks, ADeadStepsLockFilesAreClearedByTheNextStep) {
    std::string temporary_lock =
        "index.orvel-" + sha1_hex(std::string("some-operation")) + ".tmp.lock";
    const LeftLock cases[] = {
        {"branch lock with our commit", "refs/heads/master.lock", "<head>\n"},
        {"our index lock", "index.lock", index_lock_marker("op")},
        {"our empty tag lock", "refs/tags/v1.lock", ""},
        {"temporary index lock", temporary_lock, "DIRC partial", LeftLock::OwnName},
        {"a staged lock", "refs/heads/master.quillora-dead-1.lock", "<head>\n", LeftLock::Staged},
    };
    for (const auto& left : cases) {
        SCOPED_TRACE(left.name);
        LockedProject project;
        auto head = project.head();
        auto path = project.git_dir() / left.relative;
        auto content = with_head(left.content, head);
        write_bytes(path, content);
        if (left.note == LeftLock::Identified)
            project.dead_marker(lock_line(path, left.relative, content));
        else
            project.dead_marker(
                Json{{left.note == LeftLock::OwnName ? "lock" : "staged", left.relative}}.dump() +
                "\n");
        expect_history_goes_on(project, "v2\n");
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST(LeftoverLocks, ALiveGitsLockIsNeverRemoved) {
    enum class Owner { NoMarker, LiveMarker, OtherContent };
    for (auto owner : {Owner::NoMarker, Owner::LiveMarker, Owner::OtherContent}) {
        SCOPED_TRACE(static_cast<int>(owner));
        LockedProject project;
        auto lock = project.git_dir() / "refs/heads/master.lock";
        std::string content = owner == Owner::OtherContent ? std::string(40, 'a') + "\n" : "";
        write_bytes(lock, content);
        std::optional<FileLock> live;
        if (owner != Owner::NoMarker) {
            auto marker = project.dead_marker(lock_line(
                lock, "refs/heads/master.lock", content.empty() ? content : project.head() + "\n"));
            if (owner == Owner::LiveMarker) {
                auto held = FileLock::try_acquire(marker);
                ASSERT_TRUE(held && *held);
                live.emplace(std::move(**held));
            }
        }
        write_bytes(project.root / "main.tex", "v2\n");
        auto snapshot = snapshot_history(project.root, "docs(history): blocked");
        ASSERT_FALSE(snapshot);
        EXPECT_NE(snapshot.error().find("master.lock"), std::string::npos) << snapshot.error();
        EXPECT_TRUE(fs::exists(lock));
        EXPECT_EQ(project.pending(), 1u);
        EXPECT_EQ(testing::stored_history_state(project.root)->warning, snapshot.error());
        // Once the other program lets go, the history goes on.
        live.reset();
        fs::remove(lock);
        auto retried = retry_history(project.root);
        EXPECT_TRUE(retried) << retried.error();
        EXPECT_EQ(project.pending(), 0u);
    }
}

// Our index.lock is never empty: an empty one under a dead step's note is a live git's, even
// where the note names its identity (given again to a file made after ours went).
TEST(LeftoverLocks, AnEmptyIndexLockIsNeverTakenForADeadSteps) {
    LockedProject project;
    auto lock = project.git_dir() / "index.lock";
    write_bytes(lock, "");
    project.dead_marker(lock_line(lock, "index.lock", index_lock_marker("op")));
    write_bytes(project.root / "main.tex", "v2\n");
    auto snapshot = snapshot_history(project.root, "docs(history): blocked");
    ASSERT_FALSE(snapshot);
    EXPECT_NE(snapshot.error().find("Git index is busy"), std::string::npos) << snapshot.error();
    EXPECT_TRUE(fs::exists(lock));
    fs::remove(lock);
    auto retried = retry_history(project.root);
    EXPECT_TRUE(retried) << retried.error();
    EXPECT_EQ(project.pending(), 0u);
}

// The index lock's file appears whole; a name already taken (a file, a dangling link) is refused
// and left as it was, with nothing else left beside it.
TEST(LeftoverLocks, AWholeFileNeverTakesATakenName) {
    testing::TempDir dir;
    auto made = create_file_whole(dir / "new.lock", "owner");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*read_file_text(dir / "new.lock"), "owner");
    write_bytes(dir / "taken.lock", "");
    fs::create_symlink(dir / "nowhere", dir / "link.lock");
    for (const char* name : {"new.lock", "taken.lock", "link.lock"}) {
        SCOPED_TRACE(name);
        auto refused = create_file_whole(dir / name, "mine");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "File exists (os error 17)");
    }
    EXPECT_EQ(*read_file_text(dir / "new.lock"), "owner");
    EXPECT_EQ(*read_file_text(dir / "taken.lock"), "");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 3u);
}

// A dead step's objects were made in its own staging folder: that folder goes with what it
// holds, and no other temporary of the objects folder, however recent (another libgit2 program's,
// written while it lives), is taken.
TEST(LeftoverLocks, ObjectTemporariesGoOnlyInTheDeadStepsStagingFolder) {
    LockedProject project;
    auto objects = project.git_dir() / "objects";
    auto staging = objects / "quillora-objects-dead";
    auto ours = staging / "tmp_object_git2_AbC123";
    auto staged_object = staging / "ab/cdef";
    auto others = objects / "tmp_object_git2_Other1";
    write_bytes(ours, "partial");
    write_bytes(staged_object, "whole");
    write_bytes(others, "partial");
    // Without a marker nothing is known about them.
    write_bytes(project.root / "main.tex", "v2\n");
    ASSERT_TRUE(snapshot_history(project.root, "docs(history): one"));
    EXPECT_TRUE(fs::exists(ours));
    project.dead_marker("{\"objects\":true}\n");
    // Written after the dead step began.
    fs::last_write_time(others, fs::file_time_type::clock::now());
    write_bytes(project.root / "main.tex", "v3\n");
    ASSERT_TRUE(snapshot_history(project.root, "docs(history): two"));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(fs::exists(others));
    testing::expect_repository_sound(project.root);
}

TEST(LeftoverLocks, ObjectTemporariesStayWhileAnotherStepLives) {
    LockedProject project;
    auto live_temporary =
        project.git_dir() / "objects/quillora-objects-dead/tmp_object_git2_Live42";
    write_bytes(live_temporary, "partial");
    project.dead_marker("{\"objects\":true}\n");
    // Another step, alive: its marker is held while it writes objects.
    auto live_marker = project.git_dir() / (std::string(k_step_marker_prefix) + "live");
    write_bytes(live_marker, "");
    auto held = FileLock::try_acquire(live_marker);
    ASSERT_TRUE(held && *held);
    std::optional<FileLock> live(std::move(**held));
    write_bytes(project.root / "main.tex", "v2\n");
    ASSERT_TRUE(snapshot_history(project.root, "docs(history): beside a live step"));
    EXPECT_TRUE(fs::exists(live_temporary));
    EXPECT_TRUE(fs::exists(live_marker));
    // Once no step lives, the dead step's temporaries go with its marker.
    live.reset();
    write_bytes(project.root / "main.tex", "v3\n");
    ASSERT_TRUE(snapshot_history(project.root, "docs(history): alone"));
    EXPECT_FALSE(fs::exists(live_temporary));
    for (const auto& entry : fs::directory_iterator(project.git_dir()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(k_step_marker_prefix))
            << entry.path();
}

// A dead step's marker kept for its temporaries judges its lock files once: the same name taken
// afterwards (a live step's or a live git's lock) is never removed by a later sweep.
TEST(LeftoverLocks, AMarkerKeptForItsTemporariesJudgesItsLocksOnce) {
    LockedProject project;
    auto lock = project.git_dir() / "refs/heads/master.lock";
    write_bytes(lock, project.head() + "\n");
    auto temporary = project.git_dir() / "objects/quillora-objects-dead/tmp_object_git2_Dead01";
    write_bytes(temporary, "partial");
    auto dead = project.dead_marker(
        lock_line(lock, "refs/heads/master.lock", project.head() + "\n") + "{\"objects\":true}\n");
    auto live_marker = project.git_dir() / (std::string(k_step_marker_prefix) + "live");
    write_bytes(live_marker, "");
    auto held = FileLock::try_acquire(live_marker);
    ASSERT_TRUE(held && *held);
    std::optional<FileLock> live(std::move(**held));
    auto history = lock_history(project.root, nullptr);
    ASSERT_TRUE(history) << history.error();
    sweep_dead_steps(*history, project.git_dir());
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_TRUE(fs::exists(temporary));
    EXPECT_TRUE(fs::exists(dead));
    // The branch lock taken again by a live program (libgit2 holds it empty until it commits).
    write_bytes(lock, "");
    sweep_dead_steps(*history, project.git_dir());
    EXPECT_TRUE(fs::exists(lock));
    live.reset();
    sweep_dead_steps(*history, project.git_dir());
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_FALSE(fs::exists(dead));
}

// Only a sweep under the history lock removes object temporaries: one that holds it not could
// otherwise take those of a recording begun after it looked for live markers. Labels hold it.
TEST(LeftoverLocks, ObjectTemporariesGoOnlyUnderTheHistoryLock) {
    LockedProject project;
    auto temporary = project.git_dir() / "objects/quillora-objects-dead/tmp_object_git2_Dead02";
    write_bytes(temporary, "partial");
    auto dead = project.dead_marker("{\"objects\":true}\n");
    sweep_dead_steps(project.git_dir());
    EXPECT_TRUE(fs::exists(temporary));
    EXPECT_TRUE(fs::exists(dead));
    auto added = add_history_label(project.root, project.head(), "kept");
    ASSERT_TRUE(added) << added.error();
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_FALSE(fs::exists(dead));
}

// The sweep of a dead step's leftovers lists the git folder and its "objects" through their
// openings: an "objects" swapped for a link to an outside folder is never entered (the outside
// folder's fresh temporaries stay), and a pipe or socket with a marker's or a temporary's name is
// passed over without being opened, while the dead step's real temporary goes.
TEST(LeftoverLocks, TheSweepNeverEntersALinkedObjectsFolderNorOpensSpecialFiles) {
    for (bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "objects is a link" : "objects holds special files");
        LockedProject project;
        auto history = lock_history(project.root, nullptr);
        ASSERT_TRUE(history) << history.error();
        testing::TempDir place;
        auto git = place / "git";
        auto outside = place / "outside";
        write_bytes(outside / "tmp_object_git2_Out1", "not ours");
        write_bytes(outside / "quillora-objects-dead/tmp_object_git2_Out2", "not ours");
        auto before = testing::tree_snapshot(outside);
        fs::create_directories(git / "objects");
        if (linked) {
            fs::remove(git / "objects");
            fs::create_directory_symlink(outside, git / "objects");
        } else {
            write_bytes(git / "objects/quillora-objects-dead/tmp_object_git2_Dead03", "partial");
            ASSERT_EQ(::mkfifo((git / "objects" / "tmp_object_git2_Pipe").c_str(), 0600), 0);
            testing::make_socket(git / "objects" / "tmp_object_git2_Sock");
        }
        ASSERT_EQ(::mkfifo((git / (std::string(k_step_marker_prefix) + "pipe")).c_str(), 0600), 0);
        testing::make_socket(git / (std::string(k_step_marker_prefix) + "sock"));
        auto dead = git / (std::string(k_step_marker_prefix) + "dead");
        write_bytes(dead,
                    "{\"began\":" + std::to_string(now_seconds() - 5) + "}\n{\"objects\":true}\n");
        sweep_dead_steps(*history, git);
        EXPECT_EQ(testing::tree_snapshot(outside), before);
        EXPECT_FALSE(fs::exists(dead));
        EXPECT_TRUE(fs::is_fifo(git / (std::string(k_step_marker_prefix) + "pipe")));
        EXPECT_TRUE(fs::is_socket(git / (std::string(k_step_marker_prefix) + "sock")));
        if (!linked) {
            EXPECT_FALSE(fs::exists(git / "objects/quillora-objects-dead"));
            EXPECT_TRUE(fs::is_fifo(git / "objects" / "tmp_object_git2_Pipe"));
            EXPECT_TRUE(fs::is_socket(git / "objects" / "tmp_object_git2_Sock"));
        } else {
            EXPECT_TRUE(fs::is_symlink(git / "objects"));
        }
    }
}

// Runs a snapshot in a child process that ends abruptly once its branch lock is made (as HEAD's
// lock is about to be staged for HEAD's log).
int snapshot_killed_holding_the_branch_lock(const fs::path& project) {
    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        int moments = 0;
        // The index lock and the branch's, each staged then noted: the fifth moment is HEAD's.
        set_step_marker_hook([&](MarkerStep) {
            if (++moments == 5)
                ::_exit(42);
        });
        auto result = snapshot_history(project, "docs(history): interrupted");
        ::_exit(result ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LeftoverLocks, AKillWhileTheBranchIsLockedLeavesAHistoryThatGoesOn) {
    LockedProject project;
    write_bytes(project.root / "main.tex", "killed\n");
    auto lock = project.git_dir() / "refs/heads/master.lock";
    ASSERT_EQ(snapshot_killed_holding_the_branch_lock(project.root), 42);
    ASSERT_TRUE(fs::exists(lock));
    // The user's git meets the lock until our next step.
    EXPECT_NE(git(project.root, {"commit", "--allow-empty", "-q", "-m", "x"}).exit_code, 0);
    expect_history_goes_on(project, "v2\n");
    auto log = git(project.root, {"log", "--format=%s"}).output;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
}

TEST(LeftoverLocks, ALabelsLeftLockIsClearedByTheNextLabel) {
    LockedProject project;
    auto lock = project.git_dir() / "refs/tags/kept.lock";
    write_bytes(lock, project.head() + "\n");
    project.dead_marker(lock_line(lock, "refs/tags/kept.lock", project.head() + "\n"));
    auto added = add_history_label(project.root, project.head(), "kept");
    ASSERT_TRUE(added) << added.error();
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_EQ(trimmed(git(project.root, {"rev-parse", "kept"}).output), project.head());
    ASSERT_TRUE(remove_history_label(project.root, "kept"));
    testing::expect_repository_sound(project.root);
}

} // namespace
} // namespace quillora

// Restore beyond the plain path: what it does to file modes, and how a restore stopped half-way
// (as by a crash) is settled by the next history step.
#include "core/history/history_repository.hpp"
#include "core/history/history_state.hpp"
#include "core/history/project_access.hpp"
#include "core/history/recording.hpp"
#include "core/history/restore.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/status.hpp"
#include "core/projects/tree_scan.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/bind_mount.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace quillora {
namespace {

using testing::git;
using testing::write_bytes;

struct FileStat {
    unsigned mode = 0;
    ino_t inode = 0;
};

FileStat stat_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return {};
    return {static_cast<unsigned>(info.st_mode & 07777), info.st_ino};
}

std::string restored_head_id(const std::filesystem::path& project) {
    auto out = git(project, {"rev-parse", "HEAD"}).output;
    return out.substr(0, out.find('\n'));
}

// Writes `files` (path, text) into `project` and records them as its history's first version:
// that version's id ("" and a test failure when the history could not be made).
std::string first_version(const std::filesystem::path& project,
                          std::initializer_list<std::pair<const char*, const char*>> files) {
    for (const auto& [path, text] : files)
        write_bytes(project / path, text);
    auto prepared = prepare_history_repository(project, *scan_workspace_files(project));
    EXPECT_TRUE(prepared) << prepared.error();
    return prepared ? restored_head_id(project) : std::string();
}

std::string restored_text(const std::filesystem::path& path) {
    auto text = read_file_text(path);
    return text ? *text : std::string("<missing>");
}

class Restore : public ::testing::Test {
  protected:
    std::filesystem::path project() const { return m_dir / "p"; }
    void commit_all(const char* message) {
        ASSERT_EQ(git(project(), {"add", "-A"}).exit_code, 0);
        ASSERT_EQ(git(project(), {"commit", "-q", "-m", message}).exit_code, 0);
    }
    testing::TempDir m_dir;
};

TEST_F(Restore, FileModesFollowGitAndTheFile) {
    ::umask(022);
    write_bytes(project() / "main.tex", "one\n");
    ASSERT_TRUE(prepare_history_repository(project(), *scan_workspace_files(project())));
    struct Case {
        const char* name;
        unsigned mode_before; // on disk before the restore
        bool executable_in_version;
        bool changes;
        unsigned mode_after;
    };
    const Case cases[] = {
        {"build.sh", 0755, true, true, 0755},   // a script keeps its execute bits
        {"became.sh", 0755, false, true, 0644}, // the version's file was not executable
        {"tool.sh", 0644, true, true, 0755},    // the version's file was executable
        {"private.tex", 0600, false, true, 0600}, {"readonly.tex", 0400, false, true, 0400},
        {"same.tex", 0640, false, false, 0640},
    };
    for (const auto& c : cases) {
        write_bytes(project() / c.name, "version\n");
        ::chmod((project() / c.name).c_str(), c.executable_in_version ? 0755 : 0644);
    }
    commit_all("version");
    auto version = restored_head_id(project());
    for (const auto& c : cases) {
        if (c.changes)
            write_bytes(project() / c.name, "later\n");
        ::chmod((project() / c.name).c_str(), c.mode_before);
    }
    ASSERT_EQ(git(project(), {"-c", "core.fileMode=false", "add", "-A"}).exit_code, 0);
    ASSERT_EQ(git(project(), {"commit", "-q", "-m", "later"}).exit_code, 0);
    std::map<std::string, ino_t> inodes;
    for (const auto& c : cases)
        inodes[c.name] = stat_of(project() / c.name).inode;

    auto restored = restore_history(project(), version);
    ASSERT_TRUE(restored) << restored.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(restored_text(project() / c.name), "version\n");
        auto after = stat_of(project() / c.name);
        EXPECT_EQ(after.mode, c.mode_after) << std::oct << after.mode;
        if (!c.changes) {
            EXPECT_EQ(after.inode, inodes[c.name]) << "an unchanged file is not rewritten";
        }
    }
    testing::expect_repository_sound(project());
}

// Runs a restore in a child process that ends abruptly after it wrote `files` files, or at a step
// of its recording.
int restore_killed(const std::filesystem::path& project, const std::string& version, int files,
                   std::optional<RecordingStep> step) {
    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        int written = 0;
        set_restore_file_hook([&](const std::string&) {
            if (!step && ++written == files)
                ::_exit(42);
        });
        set_recording_hook([&](RecordingStep reached) {
            if (step && reached == *step)
                ::_exit(42);
        });
        auto result = restore_history(project, version);
        ::_exit(result ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Restore, InterruptedRestoreIsSettledByTheNextStep) {
    struct Case {
        const char* name;
        int files;
        std::optional<RecordingStep> step;
        const char* expected; // content of a.tex and b.tex afterwards
        int commits_added;
    };
    const Case cases[] = {
        {"after one file", 1, std::nullopt, "two\n", 0},
        {"before the branch moved", 0, RecordingStep::CommitCreated, "two\n", 0},
        {"after the branch moved", 0, RecordingStep::BranchMoved, "one\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        auto project = dir / "p";
        auto version = first_version(project, {{"a.tex", "one\n"}, {"b.tex", "one\n"}});
        write_bytes(project / "a.tex", "two\n");
        write_bytes(project / "b.tex", "two\n");
        write_bytes(project / "new.tex", "new\n");
        ASSERT_TRUE(snapshot_history(project, "docs(history): two"));
        auto checkpoint = restored_head_id(project);

        ASSERT_EQ(restore_killed(project, version, c.files, c.step), 42);
        auto state = testing::stored_history_state(project);
        ASSERT_TRUE(state && state->restoring);
        auto status = read_history_status(project);
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ((*status)["warning"],
                  "A restore was interrupted; the files before it are in checkpoint " + checkpoint);

        auto next = snapshot_history(project, "docs(history): next");
        ASSERT_TRUE(next) << next.error();
        EXPECT_FALSE(*next) << "nothing changed beyond the settled restore";
        EXPECT_EQ(restored_text(project / "a.tex"), c.expected);
        EXPECT_EQ(restored_text(project / "b.tex"), c.expected);
        EXPECT_EQ(std::filesystem::exists(project / "new.tex"), c.commits_added == 0);
        auto log = git(project, {"log", "--format=%s"}).output;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2 + c.commits_added) << log;
        state = testing::stored_history_state(project);
        ASSERT_TRUE(state);
        EXPECT_FALSE(state->restoring);
        EXPECT_TRUE(state->pending.empty());
        EXPECT_EQ(restored_text(project / ".codexorvel/history-state.json").find("restoring"),
                  std::string::npos);
        EXPECT_EQ(git(project, {"status", "--porcelain"}).output, "");
        testing::expect_repository_sound(project);
    }
}

// A restore killed half-way, then a write to the project (after a restart, or by another
// instance) before the next history step: settling the restore undoes only what still holds the
// restore's bytes, and the write stays, on disk and in the next snapshot.
TEST_F(Restore, InterruptedRestoreKeepsAWriteMadeSince) {
    struct Case {
        const char* path;
        const char* what; // what the killed restore had done to it
    };
    const Case cases[] = {
        {"a.tex", "written with the version's bytes"},
        {"added.tex", "added by the version"},
        {"b.tex", "not reached"},
        {"new.tex", "removed, the version lacks it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + ": " + c.what);
        testing::TempDir dir;
        auto project = dir / "p";
        auto version = first_version(
            project, {{"a.tex", "one\n"}, {"added.tex", "added\n"}, {"b.tex", "one\n"}});
        write_bytes(project / "a.tex", "two\n");
        std::filesystem::remove(project / "added.tex");
        write_bytes(project / "b.tex", "two\n");
        write_bytes(project / "new.tex", "new\n");
        ASSERT_TRUE(snapshot_history(project, "docs(history): two"));

        // Removes new.tex, writes a.tex and added.tex, and dies before b.tex.
        ASSERT_EQ(restore_killed(project, version, 2, std::nullopt), 42);
        ASSERT_EQ(restored_text(project / "a.tex"), "one\n");
        ASSERT_EQ(restored_text(project / "added.tex"), "added\n");
        ASSERT_EQ(restored_text(project / "b.tex"), "two\n");
        ASSERT_FALSE(std::filesystem::exists(project / "new.tex"));
        write_bytes(project / c.path, "mine\n");

        auto next = snapshot_history(project, "docs(history): next");
        ASSERT_TRUE(next) << next.error();
        const std::map<std::string, std::string> undone = {{"a.tex", "two\n"},
                                                           {"added.tex", "<missing>"},
                                                           {"b.tex", "two\n"},
                                                           {"new.tex", "new\n"}};
        for (const auto& [path, bytes] : undone) {
            auto expected = path == c.path ? std::string("mine\n") : bytes;
            EXPECT_EQ(restored_text(project / path), expected) << path;
            auto recorded = git(project, {"show", "HEAD:" + path});
            EXPECT_EQ(recorded.exit_code == 0 ? recorded.output : "<missing>", expected) << path;
        }
        auto state = testing::stored_history_state(project);
        ASSERT_TRUE(state);
        EXPECT_FALSE(state->restoring);
        EXPECT_TRUE(state->pending.empty());
        EXPECT_EQ(git(project, {"status", "--porcelain"}).output, "");
        testing::expect_repository_sound(project);
    }
}

// A project restored to its first version, with an outside folder holding files of the names the
// restore writes and removes. The restore removes b/gone.tex and writes a/f0.tex … a/f3.tex, then
// b/x.tex; the undo of one stopped after two files writes back a/f0.tex, a/f1.tex and b/gone.tex.
struct SwapProject {
    SwapProject() {
        for (int i = 0; i < 4; ++i)
            write_bytes(project / ("a/f" + std::to_string(i) + ".tex"), "one\n");
        write_bytes(project / "b/x.tex", "one\n");
        EXPECT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));
        version = restored_head_id(project);
        for (int i = 0; i < 4; ++i)
            write_bytes(project / ("a/f" + std::to_string(i) + ".tex"), "two\n");
        write_bytes(project / "b/x.tex", "two\n");
        write_bytes(project / "b/gone.tex", "two\n");
        EXPECT_TRUE(snapshot_history(project, "docs(history): two"));
        for (const char* name : {"f0.tex", "f1.tex", "f2.tex", "x.tex", "gone.tex"})
            write_bytes(outside / name, std::string("outside ") + name + "\n");
        outside_before = outside_files();
    }

    // Another program moves `folder` ("" for the project folder) away and puts a link to the
    // outside folder in its place.
    void swap(const std::string& folder) const {
        auto at = folder.empty() ? project : project / folder;
        testing::swap_for_link(at, dir / ("moved-" + std::to_string(folder.size())), outside);
    }

    // Every entry of the outside folder, with the content of each file.
    std::map<std::string, std::string> outside_files() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(outside))
            files[std::filesystem::relative(entry.path(), outside).string()] =
                entry.is_regular_file() ? restored_text(entry.path()) : "<folder>";
        return files;
    }

    testing::TempDir dir;
    std::filesystem::path project = dir / "p";
    std::filesystem::path outside = dir / "outside";
    std::string version;
    std::map<std::string, std::string> outside_before;
};

// The folder swapped for a link to an outside folder while a restore, or the undo of one stopped
// half-way, writes: the step fails naming the file, and the outside folder keeps every byte (the
// history's own state file included).
TEST(RestoreFolderSwap, NothingOutsideIsWrittenOrRemoved) {
    enum class Step { Restore, UndoOfAKilledRestore };
    struct Case {
        Step step;
        const char* folder; // the folder swapped ("" the project folder)
        const char* fails;  // the file the answer names
    };
    const Case cases[] = {
        {Step::Restore, "b", "b/x.tex: "},
        {Step::Restore, "a", "a/f1.tex: "},
        {Step::Restore, "", "a/f1.tex: "},
        {Step::UndoOfAKilledRestore, "b", "b/gone.tex: "},
        {Step::UndoOfAKilledRestore, "a", "a/f1.tex: "},
        {Step::UndoOfAKilledRestore, "", "a/f1.tex: "},
    };
    for (const auto& c : cases) {
        bool undo = c.step == Step::UndoOfAKilledRestore;
        SCOPED_TRACE(std::string(undo ? "undo" : "restore") + ", swapped: " + c.folder);
        SwapProject fixture;
        if (undo) {
            ASSERT_EQ(restore_killed(fixture.project, fixture.version, 2, std::nullopt), 42);
            ASSERT_EQ(restored_text(fixture.project / "a/f1.tex"), "one\n");
        }
        // Swapped once the step has written its first file.
        set_restore_file_hook([&, swapped = false](const std::string&) mutable {
            if (!std::exchange(swapped, true))
                fixture.swap(c.folder);
        });
        // The undo is the first thing the next history step does.
        auto error =
            undo ? testing::error_text(snapshot_history(fixture.project, "docs(history): next"))
                 : testing::error_text(restore_history(fixture.project, fixture.version));
        set_restore_file_hook(nullptr);
        ASSERT_FALSE(error.empty()) << "written through a link";
        EXPECT_TRUE(error.starts_with(c.fails)) << error;
        EXPECT_EQ(fixture.outside_files(), fixture.outside_before);
    }
}

// A link standing where the version to restore has a file that HEAD lacks is refused by the
// untracked-file check before anything changes, and the refusal names the file.
TEST(RestoreFolderSwap, ALinkOnTheWayIsRefusedNamingTheFile) {
    testing::TempDir dir;
    auto project = dir / "p";
    auto outside = dir / "outside";
    auto version = first_version(project, {{"main.tex", "one\n"}, {"c/new.tex", "one\n"}});
    std::filesystem::remove_all(project / "c");
    ASSERT_TRUE(snapshot_history(project, "docs(history): without c"));
    write_bytes(outside / "keep.tex", "outside\n");
    std::filesystem::create_directory_symlink(outside, project / "c");
    auto error = testing::error_text(restore_history(project, version));
    EXPECT_EQ(error, "c/new.tex: Symlink operations are not supported");
    EXPECT_EQ(restored_text(outside / "keep.tex"), "outside\n");
    EXPECT_FALSE(std::filesystem::exists(outside / "new.tex"));
}

// A folder of the project that is a mount of another folder: a restore that would write or remove
// a file there fails, naming the mount, before any file changes, and neither it nor its roll back
// writes a file there (the mounted folder's files keep their inodes).
TEST(RestoreMount, NeverWritesOrRemovesInAMount) {
    testing::TempDir dir;
    auto project = dir / "p";
    auto outside = dir / "outside";
    auto version = first_version(project, {{"a.tex", "one\n"}, {"m/x.tex", "one\n"}});
    write_bytes(project / "a.tex", "two\n");
    write_bytes(outside / "x.tex", "outside\n");
    write_bytes(outside / "y.tex", "outside y\n");
    testing::BindMount mount(outside, project / "m");
    if (!mount.error().empty())
        GTEST_SKIP() << "a bind mount needs root: " << mount.error();
    auto inodes = [&] {
        return std::vector<ino_t>{stat_of(outside / "x.tex").inode,
                                  stat_of(outside / "y.tex").inode};
    };
    auto before = inodes();
    auto error = testing::error_text(restore_history(project, version));
    EXPECT_NE(error.find("m: another file system is mounted here"), std::string::npos) << error;
    EXPECT_EQ(inodes(), before);
    EXPECT_EQ(restored_text(outside / "x.tex"), "outside\n");
    EXPECT_EQ(restored_text(outside / "y.tex"), "outside y\n");
    EXPECT_EQ(restored_text(project / "a.tex"), "two\n");
}

// A file of HEAD whose name the version holds as a folder: the file is removed and the folder's
// files written, the look for mounts never stumbling on the file that stands on the way.
TEST_F(Restore, AFileWhereTheVersionHasAFolderIsReplaced) {
    write_bytes(project() / "main.tex", "one\n");
    write_bytes(project() / "ch.tex/one.tex", "in the folder\n");
    ASSERT_TRUE(prepare_history_repository(project(), *scan_workspace_files(project())));
    auto version = restored_head_id(project());
    std::filesystem::remove_all(project() / "ch.tex");
    write_bytes(project() / "ch.tex", "a file now\n");
    commit_all("a file now");
    auto restored = restore_history(project(), version);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored_text(project() / "ch.tex/one.tex"), "in the folder\n");
}

// The history's own state written while the project folder is a link to an outside folder (it
// was swapped after the project was opened): refused, and nothing is written where it points.
TEST(RestoreFolderSwap, TheHistoryStateIsNotWrittenThroughASwappedProjectFolder) {
    SwapProject fixture;
    auto state = testing::stored_history_state(fixture.project);
    ASSERT_TRUE(state) << state.error();
    fixture.swap("");
    state->warning = "a warning";
    auto saved = testing::store_history_state(fixture.project, *state);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find(fixture.project.string() + ": "), std::string::npos)
        << saved.error();
    set_history_warning(fixture.project, "a warning");
    EXPECT_EQ(fixture.outside_files(), fixture.outside_before);
}

} // namespace
} // namespace quillora

#include "core/sync/project_download.hpp"
#include "core/sync/project_redownload.hpp"
#include "core/sync/sync_hooks.hpp"
#include "core/sync/sync_link.hpp"
#include "core/sync/sync_text.hpp"
#include "tests/core/sync/raw_zip.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/core/sync/sync_paths.hpp"
#include "tests/support/bind_mount.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <cstdio>

#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora::sync {
namespace {

namespace fs = std::filesystem;
using testing::FakeSyncServer;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

class Redownload : public ::testing::Test {
  protected:
    TempDir dir;
    FakeSyncServer server{dir / "server"};
    // Unique per process: test cases run in parallel and share the temporary folder.
    const std::string id = "r" + std::to_string(::getpid());
    fs::path project = dir / "project";
    fs::path outside = dir / "outside";

    void SetUp() override {
        auto source = dir / "source";
        write_text(source / "main.tex", "new main");
        write_text(source / "chapters/one.tex", "new one");
        write_text(source / ".orvel/build/x", "from the zip");
        write_text(source / ".quillora-sync.json", "from the zip");
        testing::zip_folder(source, dir / "p.zip");
        server.add_project(id, "Server name", 77, dir / "p.zip");

        write_text(project / "main.tex", "old main");
        write_text(project / "notes/old.tex", "old notes");
        write_text(project / ".git/HEAD", "ref: refs/heads/main\n");
        write_text(project / ".orvel/build/main.pdf", "pdf");
        write_text(project / ".codexorvel/history-state.json", "{}");
        write_text(project / ".Git/config", "case differs");
        write_text(project / ".quillora-staging-1/left.tex", "left over");
        write_text(outside / "keep.tex", "outside");
        fs::create_symlink(outside, project / "outside-link");
        ASSERT_TRUE(write_sync_metadata(project, SyncMeta{"https://old", id, "Old name", 1, 2}));
    }
};

TEST_F(Redownload, TheFolderGetsTheServersContentsAndANewLink) {
    std::vector<std::string> stages;
    auto result = redownload_project(server.url(), " test-key ", " " + id + " ", project.string(),
                                     [&](const SyncProgress& p) {
                                         if (stages.empty() || stages.back() != p.stage)
                                             stages.push_back(p.stage);
                                     });
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->folder, project.string());
    EXPECT_EQ(result->project_name, "Server name");
    EXPECT_EQ(result->last_modified, 77);
    EXPECT_EQ(result->file_count, 4u);
    EXPECT_EQ(stages, (std::vector<std::string>{"download", "extract", "done"}));

    EXPECT_EQ(read_text(project / "main.tex"), "new main");
    EXPECT_EQ(read_text(project / "chapters/one.tex"), "new one");
    EXPECT_FALSE(fs::exists(project / "notes"));
    EXPECT_FALSE(fs::exists(project / ".codexorvel"));
    EXPECT_FALSE(fs::exists(project / ".Git"));
    EXPECT_FALSE(fs::exists(project / ".quillora-staging-1"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(project / "outside-link")));
    EXPECT_EQ(read_text(outside / "keep.tex"), "outside"); // the link went, not its target
    EXPECT_EQ(read_text(project / ".git/HEAD"), "ref: refs/heads/main\n");
    EXPECT_EQ(read_text(project / ".orvel/build/main.pdf"), "pdf");
    EXPECT_FALSE(fs::exists(project / ".orvel/build/x"));
    auto link = read_sync_metadata(project);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->name, "Server name");
    EXPECT_EQ(link->base_last_modified, 77);
    EXPECT_EQ(link->server_url, server.url());
    for (const auto& entry : fs::directory_iterator(project)) {
        auto name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(".quillora-staging-") ||
                     name.starts_with(".quillora-backup-"))
            << name;
    }
    EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-" + id + "-").empty());
}

TEST_F(Redownload, RefusedBeforeAnyRequest) {
    write_text(dir / "a-file", "x");
    for (const auto& root :
         {(dir / "missing").string(), (dir / "a-file").string(), std::string("/")}) {
        auto result = redownload_project(server.url(), "test-key", id, root, nullptr);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), sync_error_invalid_response(
                                      "server URL, project id, or project folder is invalid")
                                      .error());
    }
    auto blank = redownload_project(server.url(), "test-key", " ", project.string(), nullptr);
    EXPECT_EQ(blank.error().message, "server URL, project id, or project folder is invalid");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Redownload, FailuresLeaveTheFolderAsItWas) {
    auto before = testing::tree_files(project);
    for (Json fault : {Json{{"status", 404}}, Json{{"status", 200},
                                                   {"headers", {{"X-Project-LastModified", "3"}}},
                                                   {"body", "<html>not a zip</html>"}}}) {
        SCOPED_TRACE(fault.dump());
        server.set_faults({{"download", fault}});
        auto result = redownload_project(server.url(), "test-key", id, project.string(), nullptr);
        ASSERT_FALSE(result);
        EXPECT_EQ(testing::tree_files(project), before);
        EXPECT_EQ(read_sync_metadata(project)->name, "Old name");
        for (const auto& entry : fs::directory_iterator(project)) {
            auto name = entry.path().filename().string();
            EXPECT_TRUE(name == ".quillora-staging-1" || (!name.starts_with(".quillora-staging-") &&
                                                          !name.starts_with(".quillora-backup-")))
                << name;
        }
        EXPECT_TRUE(fs::is_symlink(project / "outside-link"));
        EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-" + id + "-").empty());
    }
}

// A mount inside the project (at the top or deeper in a folder the re-download would set aside)
// refuses the re-download before anything is made or moved, naming the mount: the old files could
// not be removed from the backup, which would stay behind after an answer of success.
TEST_F(Redownload, AMountInsideTheProjectRefusesItNamingTheMount) {
    for (const char* at : {"notes/m", "m"}) {
        SCOPED_TRACE(at);
        auto mounted = dir / "mounted";
        write_text(mounted / "theirs.tex", "theirs");
        fs::create_directories(project / at);
        testing::BindMount mount(mounted, project / at);
        if (!mount.error().empty())
            GTEST_SKIP() << "a bind mount needs root: " << mount.error();
        auto result = redownload_project(server.url(), "test-key", id, project.string(), nullptr);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message,
                  "failed to clean project folder: " + (project / at).string() +
                      ": another file system is mounted here; not removed");
        EXPECT_EQ(read_text(mounted / "theirs.tex"), "theirs");
        EXPECT_EQ(read_sync_metadata(project)->name, "Old name");
        EXPECT_EQ(read_text(project / "main.tex"), "old main");
        for (const auto& entry : fs::directory_iterator(project)) {
            auto name = entry.path().filename().string();
            EXPECT_TRUE(name == ".quillora-staging-1" || (!name.starts_with(".quillora-staging-") &&
                                                          !name.starts_with(".quillora-backup-")))
                << name;
        }
        EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-" + id + "-").empty());
    }
}

// The backup folder the re-download made in `project`; empty when there is none.
fs::path backup_in(const fs::path& project) {
    for (const auto& entry : fs::directory_iterator(project))
        if (entry.path().filename().string().starts_with(".quillora-backup-"))
            return entry.path();
    return {};
}

// A mount made while the re-download works, after its first look for mounts: in a folder still
// to be set aside, in one already moved into the backup folder, or in the backup folder once the
// project is linked. The first two fail and put the project back as it was; the last answers
// that the old files stay, never a clean re-download. Nothing in the mounted folder is touched.
TEST_F(Redownload, AMountMadeDuringTheReDownloadIsFoundBeforeItsAnswer) {
    for (const char* when : {"in the project", "in the backup", "after the link"}) {
        SCOPED_TRACE(when);
        fs::remove_all(project);
        SetUp();
        auto mounted = dir / "mounted";
        write_text(mounted / "theirs.tex", "theirs");
        for (const char* folder : {"a", "b", "c"})
            fs::create_directories(project / folder / "m");
        // Mounted by hand: the mount moves with its folder, so it is unmounted where it ends,
        // wherever that is, also when an assertion ends the test early (a live mount left in
        // the fixture's folder would be removed through).
        struct Unmount {
            fs::path project;
            ~Unmount() {
                std::vector<fs::path> places{project};
                std::error_code error;
                if (!fs::is_directory(project, error))
                    return;
                if (auto backup = backup_in(project); !backup.empty())
                    places.push_back(backup);
                for (const auto& place : places)
                    for (const char* folder : {"a", "b", "c"})
                        (void)::umount2((place / folder / "m").c_str(), MNT_DETACH);
            }
        } unmount{project};
        bool mount = false;
        fs::path point;
        std::string mount_error;
        auto mount_at = [&](const fs::path& at) {
            mount = true;
            point = at;
            if (::mount(mounted.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
                mount_error = std::strerror(errno);
        };
        set_sync_step_hook([&](std::string_view step) {
            if (mount)
                return;
            std::string_view name(when);
            if (step == "redownload-backup" && name == "in the project") {
                for (const char* folder : {"a", "b", "c"})
                    if (fs::exists(project / folder))
                        return mount_at(project / folder / "m");
            }
            if (step == "redownload-backup" && name == "in the backup") {
                for (const char* folder : {"a", "b", "c"})
                    if (auto backup = backup_in(project); fs::exists(backup / folder))
                        return mount_at(backup / folder / "m");
            }
            if (step == "redownload-linked" && name == "after the link")
                mount_at(backup_in(project) / "a/m");
        });
        auto result = redownload_project(server.url(), "test-key", id, project.string(), nullptr);
        set_sync_step_hook({});
        if (!mount_error.empty())
            GTEST_SKIP() << "a bind mount needs root: " << mount_error;
        ASSERT_TRUE(mount);
        ASSERT_FALSE(result);
        const auto& message = result.error().message;
        EXPECT_TRUE(message.starts_with("failed to clean project folder: ")) << message;
        EXPECT_NE(message.find("/m: another file system is mounted here; not removed"),
                  std::string::npos)
            << message;
        EXPECT_EQ(read_text(mounted / "theirs.tex"), "theirs");
        if (std::string_view(when) == "after the link") {
            EXPECT_EQ(read_text(project / "main.tex"), "new main");
            EXPECT_EQ(read_sync_metadata(project)->name, "Server name");
            EXPECT_TRUE(message.ends_with("the server's copy is in place and linked, the "
                                          "project's old files stay in " +
                                          backup_in(project).string()))
                << message;
            ::umount2(point.c_str(), MNT_DETACH);
        } else {
            EXPECT_EQ(read_text(project / "main.tex"), "old main");
            EXPECT_EQ(read_text(project / "notes/old.tex"), "old notes");
            EXPECT_EQ(read_sync_metadata(project)->name, "Old name");
            EXPECT_EQ(backup_in(project), fs::path());
            // The folder holding the mount went back into the project.
            auto folder = point.parent_path().filename();
            EXPECT_EQ(read_text(project / folder / "m/theirs.tex"), "theirs");
            ::umount2((project / folder / "m").c_str(), MNT_DETACH);
        }
    }
}

TEST_F(Redownload, AZipRefusedForItsNamesLeavesTheFolderAsItWas) {
    auto before = testing::tree_files(project);
    testing::RawEntry folder_or_file{"main.tex/", "the data"};
    folder_or_file.central_name = "main.tex";
    write_text(dir / "refused.zip", testing::raw_zip({{"a.tex", "a"}, folder_or_file}));
    server.add_project(id, "Server name", 78, dir / "refused.zip");
    auto result = redownload_project(server.url(), "test-key", id, project.string(), nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, "invalidResponse");
    EXPECT_TRUE(result.error().message.starts_with("invalid zip from server: "))
        << result.error().message;
    EXPECT_EQ(testing::tree_files(project), before);
    EXPECT_EQ(read_sync_metadata(project)->name, "Old name");
    for (const auto& entry : fs::directory_iterator(project)) {
        auto name = entry.path().filename().string();
        EXPECT_TRUE(name == ".quillora-staging-1" || !name.starts_with(".quillora-staging-"))
            << name;
    }
    EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-" + id + "-").empty());
}

// An old entry that cannot be moved aside (here one the system keeps immutable), file or
// folder, fails the re-download: the message names it, every entry moved aside so far comes
// back, and nothing of the download stays.
TEST_F(Redownload, AnEntryThatCannotBeSetAsideFailsIt) {
    for (std::string stuck : {"stuck.tex", "stuck-folder"}) {
        SCOPED_TRACE(stuck);
        TempDir copy;
        auto target = copy / "project";
        fs::copy(project, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        if (stuck == "stuck.tex")
            write_text(target / stuck, "stuck");
        else
            write_text(target / stuck / "inner.tex", "stuck inner");
        auto before = testing::tree_files(target);
        auto immutable = testing::shell_transcript("chattr +i '" + (target / stuck).string() + "'");
        if (immutable.find("(exit ") != std::string::npos)
            GTEST_SKIP() << "no immutable files here: " << immutable;
        auto result = redownload_project(server.url(), "test-key", id, target.string(), nullptr);
        (void)testing::shell_transcript("chattr -i '" + (target / stuck).string() + "'");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, "io");
        EXPECT_EQ(result.error().message,
                  "failed to clean project folder: " + (target / stuck).string() +
                      ": Operation not permitted (os error 1)");
        EXPECT_EQ(testing::tree_files(target), before);
        EXPECT_EQ(read_sync_metadata(target)->name, "Old name");
        for (const auto& entry : fs::directory_iterator(target)) {
            auto name = entry.path().filename().string();
            EXPECT_TRUE(name == ".quillora-staging-1" || (!name.starts_with(".quillora-staging-") &&
                                                          !name.starts_with(".quillora-backup-")))
                << name;
        }
    }
}

// Every old file is somewhere: in the project or in its backup folder, byte for byte.
void expect_old_files_kept(const fs::path& project,
                           const std::vector<std::pair<std::string, std::string>>& old_files) {
    auto now = testing::tree_files(project);
    for (const auto& [path, content] : old_files) {
        if (path == ".quillora-sync.json")
            continue; // the link is checked on its own: the old one or the new one
        bool found = std::find(now.begin(), now.end(), std::pair(path, content)) != now.end();
        for (const auto& entry : fs::directory_iterator(project)) {
            auto name = entry.path().filename().string();
            if (!name.starts_with(".quillora-backup-"))
                continue;
            auto inside = testing::tree_files(entry.path());
            found = found || std::find(inside.begin(), inside.end(), std::pair(path, content)) !=
                                 inside.end();
        }
        EXPECT_TRUE(found) << path;
    }
}

// A re-download that fails after a downloaded entry came in that cannot be taken out again
// (here one the system keeps immutable): the undo deletes nothing; it leaves that entry and the
// old one of its name (in the backup folder) and names both places.
TEST_F(Redownload, AnUndoKeepsWhatItCannotMoveAndNamesIt) {
    auto old_files = testing::tree_files(project);
    std::string stuck, backup_name;
    SyncResult<SyncDownloadResult> result = std::unexpected(SyncError{});
    bool immutable = true;
    set_sync_step_hook([&, seen = 0](std::string_view at) mutable {
        if (at != "redownload-move-in" || ++seen != 1)
            return;
        fs::path staging;
        for (const auto& entry : fs::directory_iterator(project)) {
            auto name = entry.path().filename().string();
            if (name.starts_with(".quillora-staging-") && name != ".quillora-staging-1")
                staging = entry.path();
            if (name.starts_with(".quillora-backup-"))
                backup_name = name;
        }
        stuck = fs::exists(staging / "main.tex") ? "chapters" : "main.tex";
        auto made = testing::shell_transcript("chattr +i '" + (project / stuck).string() + "'");
        immutable = made.find("(exit ") == std::string::npos;
        // Another program takes the name of the entry still to come, which fails the move.
        write_text(project / (stuck == "main.tex" ? "chapters" : "main.tex"), "another program's");
    });
    result = redownload_project(server.url(), "test-key", id, project.string(), nullptr);
    set_sync_step_hook({});
    (void)testing::shell_transcript("chattr -i '" + (project / stuck).string() + "'");
    if (!immutable)
        GTEST_SKIP() << "no immutable files here";
    ASSERT_FALSE(result);
    const auto& message = result.error().message;
    EXPECT_TRUE(message.starts_with("failed to move downloaded files in: ")) << message;
    // Making a file immutable changes it (its change time moves), so a file is kept as another
    // program's; a folder's own times never count, and it is named as not taken out again.
    if (stuck == "main.tex") {
        EXPECT_NE(message.find("; what another program wrote meanwhile stays where it is, in " +
                               project.string() + ";"),
                  std::string::npos)
            << message;
    } else {
        EXPECT_NE(message.find("; downloaded entries that could not be taken out again stay in " +
                               project.string() + ": " + stuck + ";"),
                  std::string::npos)
            << message;
    }
    EXPECT_TRUE(message.ends_with("; the project's own files that could not be put back are in " +
                                  (project / backup_name).string()))
        << message;
    if (stuck == "main.tex") {
        EXPECT_EQ(read_text(project / "main.tex"), "new main");
    } else {
        EXPECT_EQ(read_text(project / "chapters/one.tex"), "new one");
    }
    expect_old_files_kept(project, old_files);
    EXPECT_EQ(read_sync_metadata(project)->name, "Old name");
}

TEST_F(Redownload, AKilledReplacementLosesNoOldFile) {
    auto old_files = testing::tree_files(project);
    for (std::string step :
         {"extract-file", "redownload-backup", "redownload-move-in", "redownload-linked"}) {
        SCOPED_TRACE(step);
        TempDir copy;
        auto target = copy / "project";
        fs::copy(project, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        auto zip = download_project_zip(server.url(), "test-key", id, nullptr);
        ASSERT_TRUE(zip) << zip.error().message;
        pid_t pid = testing::fork_when_threads_sleep();
        if (pid == 0) {
            set_sync_step_hook([&](std::string_view at) {
                if (at == step)
                    ::_exit(42);
            });
            auto folder = Folder::open(target, Links::NoFollow);
            if (!folder)
                ::_exit(2);
            auto applied = apply_downloaded_project(target / ".quillora-staging-9", zip->zip_path,
                                                    *folder, target, server.url(), id,
                                                    zip->project_name, zip->last_modified, nullptr);
            ::_exit(applied ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 42);
        fs::remove(zip->zip_path);
        expect_old_files_kept(target, old_files);
        auto link = read_sync_metadata(target);
        ASSERT_TRUE(link); // the old link or the new one, never a broken one
        EXPECT_TRUE(link->name == "Old name" || link->name == "Server name");
        EXPECT_EQ(read_text(outside / "keep.tex"), "outside");
    }
}

} // namespace
} // namespace quillora::sync

namespace quillora::sync {
namespace {

// A re-download that fails after another program wrote into a downloaded folder or edited a
// downloaded file: the undo takes out only what the download placed and is still as placed;
// the writes stay where they are, and the answer names the folders that keep them.
TEST_F(Redownload, AFailedUndoKeepsWhatAnotherProgramWroteMeanwhile) {
    auto source = dir / "source-written";
    for (const char* path : {"a/one.tex", "b.tex", "c/one.tex", "d.tex"})
        write_text(source / path, std::string("new ") + path);
    testing::zip_folder(source, dir / "written.zip");
    const std::string written_id = id + "-written";
    server.add_project(written_id, "Server name", 78, dir / "written.zip");
    auto old_files = testing::tree_files(project);
    const std::set<std::string> downloaded = {"a", "b.tex", "c", "d.tex"};
    std::set<std::string> handled;
    std::vector<std::pair<std::string, std::string>> writes; // what another program wrote
    std::string occupied;
    set_sync_step_hook([&](std::string_view at) {
        if (at != "redownload-move-in")
            return;
        fs::path staging;
        for (const auto& entry : fs::directory_iterator(project))
            if (auto name = entry.path().filename().string();
                name.starts_with(".quillora-staging-") && name != ".quillora-staging-1")
                staging = entry.path();
        std::vector<std::string> waiting;
        for (const auto& name : downloaded) {
            if (fs::exists(staging / name)) {
                waiting.push_back(name);
                continue;
            }
            if (!handled.insert(name).second)
                continue;
            // The entry just moved in: a new file in a folder, an edit of a file.
            if (fs::is_directory(project / name)) {
                write_text(project / name / "another.tex", "another program's");
                writes.emplace_back(name + "/another.tex", "another program's");
            } else {
                write_text(project / name, "edited by another program");
                writes.emplace_back(name, "edited by another program");
            }
        }
        if (waiting.size() == 1) {
            // Another program takes the last name, which fails its move.
            occupied = waiting.front();
            write_text(project / occupied, "taken by another program");
        }
    });
    auto result =
        redownload_project(server.url(), "test-key", written_id, project.string(), nullptr);
    set_sync_step_hook({});
    ASSERT_FALSE(result);
    ASSERT_EQ(writes.size(), 3u);
    const auto& message = result.error().message;
    EXPECT_TRUE(message.starts_with(
        "failed to move downloaded files in: " + (project / occupied).string() + ": File exists"))
        << message;
    auto now = testing::tree_files(project);
    auto has = [&](const std::string& path, const std::string& text) {
        return std::find(now.begin(), now.end(), std::pair(path, text)) != now.end();
    };
    for (const auto& [path, text] : writes)
        EXPECT_TRUE(has(path, text)) << path;
    EXPECT_TRUE(has(occupied, "taken by another program"));
    std::set<std::string> keepers;
    for (const auto& [path, text] : writes) {
        auto slash = path.find('/');
        keepers.insert(slash == std::string::npos ? project.string()
                                                  : (project / path.substr(0, slash)).string());
        // What the download placed beside the write is gone.
        if (slash != std::string::npos) {
            EXPECT_FALSE(fs::exists(project / path.substr(0, slash) / "one.tex")) << path;
        }
    }
    auto kept_text = message.substr(message.find("; what another program wrote meanwhile stays "
                                                 "where it is, in ") +
                                    std::string_view("; what another program wrote meanwhile "
                                                     "stays where it is, in ")
                                        .size());
    for (const auto& keeper : keepers)
        EXPECT_NE(kept_text.find(keeper), std::string::npos) << message;
    // The project's own files all came back: nothing of theirs had these names.
    expect_old_files_kept(project, old_files);
    EXPECT_EQ(read_text(project / "main.tex"), "old main");
    EXPECT_TRUE(testing::entry_with_prefix(project, ".quillora-backup-").empty());
    EXPECT_EQ(read_sync_metadata(project)->name, "Old name");
}

} // namespace
} // namespace quillora::sync

namespace quillora::sync {
namespace {

// Another program edits a downloaded file in place, keeps its size and puts its last-write time
// back; then the re-download fails: the undo sees the edit by the change time and keeps it.
TEST_F(Redownload, AFailedUndoKeepsAnEditThatPutTheTimeBack) {
    auto source = dir / "source-timed";
    write_text(source / "b.tex", "new b.tex");
    write_text(source / "c.tex", "new c.tex");
    testing::zip_folder(source, dir / "timed.zip");
    const std::string timed_id = id + "-timed";
    server.add_project(timed_id, "Server name", 79, dir / "timed.zip");
    std::string edited; // the file moved in first, edited in place
    std::string occupied;
    set_sync_step_hook([&](std::string_view at) {
        if (at != "redownload-move-in" || !edited.empty())
            return;
        edited = fs::exists(project / "b.tex") ? "b.tex" : "c.tex";
        occupied = edited == "b.tex" ? "c.tex" : "b.tex";
        auto path = project / edited;
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        std::FILE* file = std::fopen(path.c_str(), "r+");
        ASSERT_NE(file, nullptr);
        std::fputs("EDIT", file); // the same size: "EDIT" over "new "
        std::fclose(file);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        ASSERT_EQ(after.st_size, before.st_size);
        ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        // Another program takes the other name, which fails its move.
        write_text(project / occupied, "taken by another program");
    });
    auto result = redownload_project(server.url(), "test-key", timed_id, project.string(), nullptr);
    set_sync_step_hook({});
    ASSERT_FALSE(edited.empty());
    ASSERT_FALSE(result);
    EXPECT_EQ(read_text(project / edited), "EDIT" + edited);
    EXPECT_EQ(read_text(project / occupied), "taken by another program");
    EXPECT_NE(result.error().message.find(project.string()), std::string::npos)
        << result.error().message;
    EXPECT_EQ(read_text(project / "main.tex"), "old main");
}

} // namespace
} // namespace quillora::sync

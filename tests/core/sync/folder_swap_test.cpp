// Another program swaps the project folder, or the staging or backup folder of a re-download,
// for a link to an outside folder (or moves it away) while a download or re-download runs:
// nothing is moved out of the project or into it, nothing is written through the link, the
// command fails and the project is as it was.
#include "core/sync/project_download.hpp"
#include "core/sync/project_redownload.hpp"
#include "core/sync/sync_hooks.hpp"
#include "core/sync/sync_link.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/core/sync/sync_paths.hpp"
#include "tests/support/sync_step_hook.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <unistd.h>

namespace quillora::sync {
namespace {

namespace fs = std::filesystem;
using testing::entry_with_prefix;
using testing::FakeSyncServer;
using testing::names_in;
using testing::read_text;
using testing::StepHook;
using testing::swap_for_link;
using testing::TempDir;
using testing::write_text;

class FolderSwap : public ::testing::Test {
  protected:
    TempDir dir;
    FakeSyncServer server{dir / "server"};
    // Unique per process: test cases run in parallel and share the temporary folder.
    const std::string id = "w" + std::to_string(::getpid());
    fs::path project = dir / "project";
    fs::path outside = dir / "outside";

    void SetUp() override {
        auto source = dir / "source";
        write_text(source / "main.tex", "new main");
        write_text(source / "chapters/one.tex", "new one");
        write_text(source / "refs.bib", "new refs");
        testing::zip_folder(source, dir / "p.zip");
        server.add_project(id, "Swapped", 9, dir / "p.zip");

        write_text(project / "main.tex", "old main");
        write_text(project / "notes/old.tex", "old notes");
        write_text(project / "figures/plot.pdf", "old plot");
        write_text(project / "appendix.tex", "old appendix");
        write_text(project / ".git/HEAD", "ref: refs/heads/main\n");
        ASSERT_TRUE(write_sync_metadata(project, SyncMeta{"https://old", id, "Old name", 1, 2}));
        write_text(outside / "secret.txt", "outside secret");
    }

    void expect_project_as_before(const std::vector<std::pair<std::string, std::string>>& files,
                                  const std::set<std::string>& names) {
        EXPECT_EQ(testing::tree_files(project), files);
        EXPECT_EQ(names_in(project), names);
        EXPECT_EQ(read_sync_metadata(project)->name, "Old name");
        EXPECT_EQ(testing::tree_files(outside), (std::vector<std::pair<std::string, std::string>>{
                                                    {"secret.txt", "outside secret"}}));
        EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-" + id + "-").empty());
    }
};

// The backup or staging folder swapped for a link to an outside folder (or moved out of the
// project) once the first old entry was set aside: the next move finds it gone, the
// re-download fails and every entry goes back through the folders it holds open.
TEST_F(FolderSwap, ARedownloadWhoseFolderIsSwappedMovesNothingAndFails) {
    struct Case {
        std::string name;
        std::string prefix; // of the folder swapped
        bool link;          // swapped for a link to `outside`, or only moved away
    };
    const Case cases[] = {
        {"backup swapped for a link", ".quillora-backup-", true},
        {"staging swapped for a link", ".quillora-staging-", true},
        {"backup moved away", ".quillora-backup-", false},
        {"staging moved away", ".quillora-staging-", false},
    };
    auto files = testing::tree_files(project);
    auto names = names_in(project);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto aside = dir / "aside";
        fs::remove_all(aside);
        SyncResult<SyncDownloadResult> result = std::unexpected(SyncError{});
        {
            StepHook hook("redownload-backup", 1, [&] {
                auto folder = entry_with_prefix(project, c.prefix);
                ASSERT_FALSE(folder.empty());
                if (c.link)
                    swap_for_link(folder, aside, outside);
                else
                    fs::rename(folder, aside);
            });
            result = redownload_project(server.url(), "test-key", id, project.string(), nullptr);
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, "io");
        EXPECT_TRUE(result.error().message.starts_with("failed to clean project folder: "))
            << result.error().message;
        EXPECT_NE(result.error().message.find("/" + c.prefix), std::string::npos)
            << result.error().message;
        EXPECT_TRUE(
            result.error().message.ends_with(": folder moved or replaced during the re-download"))
            << result.error().message;
        expect_project_as_before(files, names);
        // The folder taken away holds none of the project's files.
        if (c.prefix == ".quillora-backup-") {
            EXPECT_TRUE(testing::tree_files(aside).empty());
        }
    }
}

// A folder swapped once the new entries are moving in: they are taken back out, the old ones
// put back.
TEST_F(FolderSwap, AFolderSwappedWhileTheNewEntriesMoveInIsUndone) {
    auto files = testing::tree_files(project);
    auto names = names_in(project);
    for (std::string prefix : {".quillora-staging-", ".quillora-backup-"}) {
        SCOPED_TRACE(prefix);
        auto aside = dir / "aside";
        fs::remove_all(aside);
        SyncResult<SyncDownloadResult> result = std::unexpected(SyncError{});
        {
            StepHook hook("redownload-move-in", 1, [&] {
                swap_for_link(entry_with_prefix(project, prefix), aside, outside);
            });
            result = redownload_project(server.url(), "test-key", id, project.string(), nullptr);
        }
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.starts_with("failed to move downloaded files in: "))
            << result.error().message;
        expect_project_as_before(files, names);
    }
}

// The project folder itself swapped for a link to an outside folder: the entries stay in the
// project folder wherever it went, and nothing reaches the outside folder.
TEST_F(FolderSwap, ARedownloadWhoseProjectIsSwappedFailsAndKeepsItWhole) {
    auto files = testing::tree_files(project);
    auto moved = dir / "moved-project";
    SyncResult<SyncDownloadResult> result = std::unexpected(SyncError{});
    {
        StepHook hook("redownload-backup", 1, [&] { swap_for_link(project, moved, outside); });
        result = redownload_project(server.url(), "test-key", id, project.string(), nullptr);
    }
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.ends_with(
        project.string() + ": folder moved or replaced during the re-download"))
        << result.error().message;
    EXPECT_EQ(testing::tree_files(moved), files);
    EXPECT_EQ(testing::tree_files(outside),
              (std::vector<std::pair<std::string, std::string>>{{"secret.txt", "outside secret"}}));
}

// The project path swapped while the zip downloads (for a link to another folder, for another
// folder, or moved away): the re-download works only on the folder it opened before the download,
// so it fails before touching anything, and the other folder keeps every file.
TEST_F(FolderSwap, AProjectPathSwappedDuringTheDownloadIsRefused) {
    auto files = testing::tree_files(project);
    auto other = dir / "other";
    for (int i = 0; i < 21; ++i)
        write_text(other / ("file-" + std::to_string(i) + ".txt"), "other " + std::to_string(i));
    write_text(other / "sub/deep.txt", "deep");
    auto other_files = testing::tree_files(other);
    enum class Swap { LinkToOther, OtherFolder, MovedAway };
    for (auto swap : {Swap::LinkToOther, Swap::OtherFolder, Swap::MovedAway}) {
        SCOPED_TRACE(static_cast<int>(swap));
        auto moved = dir / "moved-project";
        SyncResult<SyncDownloadResult> result = std::unexpected(SyncError{});
        {
            StepHook hook("redownload-downloaded", 1, [&] {
                if (swap == Swap::LinkToOther)
                    swap_for_link(project, moved, other);
                else
                    fs::rename(project, moved);
                if (swap == Swap::OtherFolder)
                    fs::rename(other, project);
            });
            result = redownload_project(server.url(), "test-key", id, project.string(), nullptr);
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, "io");
        EXPECT_EQ(result.error().message, "failed to create staging folder: " + project.string() +
                                              ": folder moved or replaced during the re-download");
        if (swap == Swap::OtherFolder) {
            fs::rename(project, other);
        } else if (swap == Swap::LinkToOther) {
            fs::remove(project);
        }
        EXPECT_EQ(testing::tree_files(other), other_files);
        EXPECT_EQ(names_in(other).size(), 22u);
        EXPECT_EQ(testing::tree_files(moved), files);
        EXPECT_EQ(read_sync_metadata(moved)->name, "Old name");
        fs::rename(moved, project);
        EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-" + id + "-").empty());
    }
}

// When an old entry cannot go back (another program took its name meanwhile), the message says
// where it is: the backup folder is kept, and nothing else of the re-download stays behind.
TEST_F(FolderSwap, AnUndoThatCannotFinishNamesTheBackupFolder) {
    // The staging folder swapped leaves the backup folder in the project; the backup folder
    // swapped is named where it went, and the link that took its name goes.
    for (std::string swapped : {".quillora-staging-", ".quillora-backup-"}) {
        SCOPED_TRACE(swapped);
        TempDir copy;
        auto target = copy / "project";
        fs::copy(project, target, fs::copy_options::recursive);
        auto aside = copy / "aside";
        std::string backup_name;
        SyncResult<SyncDownloadResult> result = std::unexpected(SyncError{});
        {
            StepHook hook("redownload-move-in", 1, [&] {
                backup_name = entry_with_prefix(target, ".quillora-backup-").filename().string();
                write_text(target / "notes", "taken by another program");
                swap_for_link(entry_with_prefix(target, swapped), aside, outside);
            });
            result = redownload_project(server.url(), "test-key", id, target.string(), nullptr);
        }
        ASSERT_FALSE(result);
        auto backup = swapped == ".quillora-backup-" ? aside : target / backup_name;
        EXPECT_TRUE(result.error().message.starts_with("failed to move downloaded files in: "))
            << result.error().message;
        EXPECT_TRUE(result.error().message.ends_with(
            "; the project's own files that could not be put back are in " + backup.string()))
            << result.error().message;
        EXPECT_EQ(testing::tree_files(backup), (std::vector<std::pair<std::string, std::string>>{
                                                   {"notes/old.tex", "old notes"}}));
        EXPECT_EQ(read_text(target / "main.tex"), "old main");
        EXPECT_EQ(read_text(target / "appendix.tex"), "old appendix");
        EXPECT_EQ(read_text(target / "figures/plot.pdf"), "old plot");
        EXPECT_EQ(read_text(target / "notes"), "taken by another program");
        std::set<std::string> names = {
            ".git", ".quillora-sync.json", "appendix.tex", "figures", "main.tex", "notes"};
        if (swapped == ".quillora-staging-")
            names.insert(backup_name);
        EXPECT_EQ(names_in(target), names);
        EXPECT_EQ(read_sync_metadata(target)->name, "Old name");
        EXPECT_EQ(testing::tree_files(outside), (std::vector<std::pair<std::string, std::string>>{
                                                    {"secret.txt", "outside secret"}}));
    }
}

// The new project folder of a download moved away, or swapped for a link to another linked
// folder, while the extraction runs (after its first or its last file): the download fails and
// no link file is written, neither through the link nor into the folder that went away.
TEST_F(FolderSwap, ADownloadWhoseFolderIsSwappedWritesNoLinkAndFails) {
    auto destination = dir / "dest";
    auto other = dir / "other";
    fs::create_directories(other);
    ASSERT_TRUE(write_sync_metadata(other, SyncMeta{"https://other", "other", "Other", 3, 4}));
    auto other_files = testing::tree_files(other);
    struct Case {
        std::string name;
        int after_files;
        bool link;
    };
    const Case cases[] = {
        {"swapped for a link after the first file", 1, true},
        {"swapped for a link after the last file", 3, true},
        {"moved away after the first file", 1, false},
        {"moved away after the last file", 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto moved = dir / "moved";
        fs::remove_all(moved);
        fs::remove_all(destination);
        fs::create_directories(destination);
        testing::ProgressRecorder recorder;
        SyncResult<SyncDownloadResult> result = std::unexpected(SyncError{});
        {
            StepHook hook("extract-file", c.after_files, [&] {
                // The project is made aside, in the one hidden folder of the destination.
                fs::path aside;
                for (const auto& entry : fs::directory_iterator(destination))
                    if (entry.path().filename().string().starts_with(".quillora-download-"))
                        aside = entry.path();
                if (c.link)
                    swap_for_link(aside, moved, other);
                else
                    fs::rename(aside, moved);
            });
            result = download_project(server.url(), "test-key", id, destination.string(),
                                      recorder.emitter());
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, "io");
        EXPECT_TRUE(result.error().message.starts_with("failed to create folder: ") ||
                    result.error().message.starts_with("failed to create file "))
            << result.error().message;
        EXPECT_NE(result.error().message.find("folder moved or replaced"), std::string::npos)
            << result.error().message;
        EXPECT_EQ(testing::tree_files(other), other_files);
        EXPECT_FALSE(fs::exists(moved / ".quillora-sync.json"));
        EXPECT_EQ(testing::tree_files(moved).size(), static_cast<std::size_t>(c.after_files));
        EXPECT_TRUE(fs::is_empty(destination));
        EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-" + id + "-").empty());
        for (const auto& event : recorder.events())
            EXPECT_NE(event.stage, "done");
    }
}

} // namespace
} // namespace quillora::sync

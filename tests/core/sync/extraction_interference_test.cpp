// Another program moves a folder of the extraction away, or swaps it for a link to an outside
// folder, at a known entry: nothing is written outside, the extraction fails, and the download
// and the re-download clean up as they do for any failed extraction.
#include "core/sync/project_download.hpp"
#include "core/sync/project_redownload.hpp"
#include "core/sync/sync_hooks.hpp"
#include "core/sync/sync_link.hpp"
#include "core/sync/zip_extract.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/core/sync/sync_paths.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <unistd.h>

namespace quillora::sync {
namespace {

namespace fs = std::filesystem;
using testing::FakeSyncServer;
using testing::TempDir;
using testing::write_text;

// The entries in archive order: Tree/d1 is left for Tree/d2 and entered again.
const std::vector<std::pair<std::string, std::string>> k_entries = {
    {"Tree/d1/a.tex", "1a"}, {"Tree/d1/b.tex", "1b"}, {"Tree/d2/a.tex", "2a"},
    {"Tree/d1/c.tex", "1c"}, {"main.tex", "main"},
};

// Changes the tree being written (its root given) from the outside.
using Interference = std::function<void(const fs::path& root, const fs::path& outside)>;

// The real folder stays in the tree as "set-aside", so files already written do not show up
// outside; only a write that follows the link would.
Interference swap_for_link(std::string folder) {
    return [folder](const fs::path& root, const fs::path& outside) {
        fs::rename(root / folder, root / "set-aside");
        fs::create_directory_symlink(outside, root / folder);
    };
}

// The files written so far travel with the folder, which is why these cases expect them under
// "moved". The rename needs both folders on one file system; the tests keep them under the same
// temporary folder.
Interference move_outside(std::string folder) {
    return [folder](const fs::path& root, const fs::path& outside) {
        fs::rename(root / folder, outside / "moved");
    };
}

struct Case {
    std::string name;
    // With k_entries, 1 strikes after Tree/d1/a.tex, while Tree/d1 is still the current folder and
    // b.tex comes next. 3 strikes after Tree/d2/a.tex, when Tree/d1 holds a.tex and b.tex and has
    // been left; c.tex then enters it again.
    int after_files; // the interference comes after this many files were written
    Interference interfere;
    // Paths relative to the outside folder, in the order tree_files gives them, since the lists
    // are compared element by element.
    std::vector<std::string> outside_after; // every file below the outside folder afterwards
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"current folder swapped for a link", 1, swap_for_link("Tree/d1"), {"sentinel.tex"}},
        {"current folder moved outside",
         1,
         move_outside("Tree/d1"),
         {"moved/a.tex", "sentinel.tex"}},
        {"parent swapped for a link", 1, swap_for_link("Tree"), {"sentinel.tex"}},
        {"parent moved outside", 1, move_outside("Tree"), {"moved/d1/a.tex", "sentinel.tex"}},
        {"folder left earlier swapped for a link", 3, swap_for_link("Tree/d1"), {"sentinel.tex"}},
        {"folder left earlier moved outside",
         3,
         move_outside("Tree/d1"),
         {"moved/a.tex", "moved/b.tex", "sentinel.tex"}},
    };
    return all;
}

// Runs `interfere` on the folder `root()` names once `after_files` files were written, while it
// lives.
class InterferenceHook {
  public:
    // The root is a function because a download picks its working folder's name itself: it can be
    // looked up only when the interference strikes.
    InterferenceHook(const Case& c, std::function<fs::path()> root, fs::path outside) {
        // The lambda holds its own copies of the case, the root function and the outside path, and
        // a count that starts at 0 for each hook.
        set_sync_step_hook([=, written = 0](std::string_view step) mutable {
            // Other steps do not advance the count, and the equality lets the interference run
            // once: with after_files 3, the third "extract-file" step triggers it and the fourth
            // would not.
            if (step == "extract-file" && ++written == c.after_files)
                c.interfere(root(), outside);
        });
    }
    // An empty hook uninstalls this one, so the tests close the scope before they check results.
    ~InterferenceHook() { set_sync_step_hook({}); }
    InterferenceHook(const InterferenceHook&) = delete;
    InterferenceHook& operator=(const InterferenceHook&) = delete;
};

std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& [path, content] : testing::tree_files(folder))
        files.push_back(path);
    return files;
}

void expect_failed_folder_step(const SyncResult<std::uint32_t>& written) {
    // ASSERT returns from this helper only, before error() is read on a success; the caller goes
    // on with its own checks.
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, "io");
    // Either message will do, as the loss may be noticed on entering the folder or on creating a
    // file in it.
    EXPECT_TRUE(written.error().message.starts_with("failed to create folder: ") ||
                written.error().message.starts_with("failed to create file "))
        << written.error().message;
}

TEST(ExtractionInterference, NothingIsWrittenOutsideAndTheExtractionFails) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto zip = dir / "p.zip";
        testing::python_zip(zip, k_entries);
        auto root = dir / "project";
        auto outside = dir / "outside";
        fs::create_directories(root);
        write_text(outside / "sentinel.tex", "outside");
        // Starts as a success, so the check for failure rests on what the extraction returned.
        SyncResult<std::uint32_t> written = 0u;
        {
            InterferenceHook hook(
                c, [root] { return root; }, outside);
            written = extract_project_zip(zip, root, nullptr);
        }
        expect_failed_folder_step(written);
        // The exact list catches a stray file written through the link as well as one added to the
        // moved folder after it left.
        EXPECT_EQ(files_below(outside), c.outside_after);
        EXPECT_EQ(testing::read_text(outside / "sentinel.tex"), "outside");
        // The lost folder was not made again below the root for the next entries.
        EXPECT_FALSE(fs::exists(root / "Tree" / "d1" / "c.tex"));
    }
}

class InterferedDownload : public ::testing::Test {
  protected:
    // Declared before the server and the outside path, which are built from it, and so destroyed
    // after them.
    TempDir dir;
    FakeSyncServer server{dir / "server"};
    // Unique per process: test cases run in parallel and share the temporary folder.
    const std::string id = "i" + std::to_string(::getpid());
    fs::path outside = dir / "outside";

    void SetUp() override {
        testing::python_zip(dir / "p.zip", k_entries);
        server.add_project(id, "Interfered", 5, dir / "p.zip");
    }
    // The cases of a test share one outside folder. A "moved" folder left by the case before would
    // make the next rename fail and spoil the expected list.
    void reset_outside() {
        fs::remove_all(outside);
        write_text(outside / "sentinel.tex", "outside");
    }
};

TEST_F(InterferedDownload, TheDownloadFailsAndItsFolderIsRemoved) {
    auto destination = dir / "dest";
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        reset_outside();
        // Needed for the first case; later ones find the folder there, and empty, as the check
        // below demands.
        fs::create_directories(destination);
        testing::ProgressRecorder recorder;
        SyncResult<SyncDownloadResult> result = std::unexpected(SyncError{});
        {
            // The project is made aside, in the one hidden folder of the destination.
            auto aside = [&] {
                // Looked up when the interference strikes, since the hidden folder's full name is
                // not known before the download makes it.
                for (const auto& entry : fs::directory_iterator(destination))
                    if (entry.path().filename().string().starts_with(".quillora-download-"))
                        return entry.path();
                return destination / "Interfered";
            };
            InterferenceHook hook(c, aside, outside);
            result = download_project(server.url(), "test-key", id, destination.string(),
                                      recorder.emitter());
        }
        // A download that succeeds ends the whole test here, so the remaining cases do not run.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, "io");
        EXPECT_TRUE(result.error().message.starts_with("failed to create folder: ") ||
                    result.error().message.starts_with("failed to create file "))
            << result.error().message;
        // Neither the hidden folder nor a finished project may remain, including a link or a
        // "set-aside" folder the interference left in the tree.
        EXPECT_TRUE(fs::is_empty(destination));
        // Checked after the clean-up too: removing the tree must take the link away without
        // deleting what it points to, so sentinel.tex has to survive.
        EXPECT_EQ(files_below(outside), c.outside_after);
        EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-" + id + "-").empty());
        // A failed download must not have told its listener that it finished.
        for (const auto& event : recorder.events())
            EXPECT_NE(event.stage, "done");
    }
}

TEST_F(InterferedDownload, TheRedownloadFailsAndLeavesTheProjectAsItWas) {
    auto project = dir / "project";
    write_text(project / "main.tex", "old main");
    write_text(project / "Tree/d1/a.tex", "old");
    ASSERT_TRUE(write_sync_metadata(project, SyncMeta{"https://old", id, "Old name", 1, 2}));
    // Taken once, before the loop: every case is held to the same state, so damage done by one
    // case cannot become the baseline of the next.
    auto before = testing::tree_files(project);
    auto staging = [&] {
        for (const auto& entry : fs::directory_iterator(project))
            if (entry.path().filename().string().starts_with(".quillora-staging-"))
                return entry.path();
        // An empty path means no staging folder exists. The hook needs a real one, while the check
        // after the re-download expects the empty path.
        return fs::path();
    };
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        reset_outside();
        SyncResult<SyncDownloadResult> result = std::unexpected(SyncError{});
        {
            InterferenceHook hook(c, staging, outside);
            result = redownload_project(server.url(), "test-key", id, project.string(), nullptr);
        }
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.starts_with("failed to create folder: ") ||
                    result.error().message.starts_with("failed to create file "))
            << result.error().message;
        // Compares paths and contents, so an old file overwritten by a downloaded one, such as
        // main.tex, shows up as well as a missing or added file.
        EXPECT_EQ(testing::tree_files(project), before);
        EXPECT_TRUE(staging().empty());
        EXPECT_EQ(files_below(outside), c.outside_after);
        EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-" + id + "-").empty());
    }
}

} // namespace
} // namespace quillora::sync

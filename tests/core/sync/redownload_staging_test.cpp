// The re-download extracts into its staging folder through the project folder it holds open: a
// link put at the staging folder's name, before the extraction or between two of its files,
// takes nothing out of the project, and the re-download fails naming the staging folder's path.
#include "core/sync/project_download.hpp"
#include "core/sync/project_redownload.hpp"
#include "core/sync/sync_hooks.hpp"
#include "core/sync/sync_link.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/core/sync/sync_paths.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quillora::sync {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

TEST(RedownloadStaging, AStagingFolderSwappedForALinkWritesNothingOutside) {
    for (const char* step : {"redownload-staged", "extract-file"}) {
        SCOPED_TRACE(step);
        TempDir dir;
        testing::FakeSyncServer server{dir / "server"};
        const std::string id = "s" + std::to_string(::getpid());
        auto source = dir / "source";
        for (const char* name : {"a.tex", "b/c.tex", "d/e.tex", "f.tex"})
            write_text(source / name, std::string("new ") + name);
        testing::zip_folder(source, dir / "p.zip");
        server.add_project(id, "Server name", 77, dir / "p.zip");

        fs::path project = dir / "project";
        fs::path outside = dir / "outside";
        write_text(project / "main.tex", "old main");
        write_text(project / "notes/old.tex", "old notes");
        ASSERT_TRUE(write_sync_metadata(project, SyncMeta{"https://old", id, "Old name", 1, 2}));
        write_text(outside / "keep.tex", "outside");
        write_text(outside / "b/keep.tex", "outside");
        auto outside_before = testing::tree_snapshot(outside);
        auto project_before = testing::tree_snapshot(project);

        auto zip = download_project_zip(server.url(), "test-key", id, nullptr);
        ASSERT_TRUE(zip) << zip.error().message;
        auto folder = Folder::open(project, Links::NoFollow);
        ASSERT_TRUE(folder) << folder.error();
        const fs::path staging = project / ".quillora-staging-7";
        bool swapped = false;
        set_sync_step_hook([&](std::string_view at) {
            if (at != step || swapped)
                return;
            swapped = true;
            testing::swap_for_link(staging, dir / "moved-staging", outside);
        });
        auto applied =
            apply_downloaded_project(staging, zip->zip_path, *folder, project, server.url(), id,
                                     zip->project_name, zip->last_modified, nullptr);
        set_sync_step_hook(nullptr);
        fs::remove(zip->zip_path);

        ASSERT_TRUE(swapped);
        ASSERT_FALSE(applied) << "answered as a success";
        EXPECT_EQ(applied.error().kind, "io");
        const std::string& message = applied.error().message;
        EXPECT_EQ(message.find("/proc/"), std::string::npos) << message;
        if (std::string(step) == "redownload-staged") {
            EXPECT_EQ(message, "failed to create folder: " + staging.string() +
                                   ": a symbolic link; it is not followed");
        }
        EXPECT_EQ(testing::tree_snapshot(outside), outside_before);
        // The link that took the staging folder's name goes as a link; the project is as it was.
        EXPECT_EQ(testing::tree_snapshot(project), project_before);
    }
}

} // namespace
} // namespace quillora::sync

// A sync command given a folder by path holds the folder it opened at its entry to its end: the
// path swapped for a link to an outside folder at a later step never leads a read or a write
// there. The command either finishes in the folder it holds (wherever it went) or fails naming
// the path.
#include "core/sync/project_create.hpp"
#include "core/sync/project_redownload.hpp"
#include "core/sync/project_upload.hpp"
#include "core/sync/sync_link.hpp"
#include "tests/core/sync/served_project.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/core/sync/sync_paths.hpp"
#include "tests/support/sync_step_hook.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quillora::sync {
namespace {

namespace fs = std::filesystem;
using testing::FakeSyncServer;
using testing::TempDir;
using testing::write_text;

using Files = std::vector<std::pair<std::string, std::string>>;

TEST(HeldProjectRoot, APathSwappedForALinkMidwayLeadsNothingOutside) {
    enum class Command { Upload, Create, Redownload };
    struct Case {
        Command command;
        const char* step; // where the path is swapped for the link
        bool succeeds;
    };
    const Case cases[] = {
        {Command::Upload, "upload-answered", true},        // the link file follows the held folder
        {Command::Create, "pack-done", true},              // sent and linked from the held folder
        {Command::Redownload, "redownload-staged", false}, // its replacement names the path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        TempDir dir;
        FakeSyncServer server{dir / "server"};
        const std::string id = "h" + std::to_string(::getpid());
        testing::serve_one_file_project(server, dir.path(), id, "Held");

        auto project = dir / "project";
        auto moved = dir / "moved";
        auto outside = dir / "outside";
        write_text(project / "main.tex", "mine");
        write_text(project / "sub/part.tex", "part");
        testing::write_outside_tree(outside);
        ASSERT_TRUE(write_sync_metadata(outside, SyncMeta{"https://o", "o", "Outside", 1, 2}));
        const Files project_files = testing::tree_files(project);
        const Files outside_files = testing::tree_files(outside);

        testing::StepHook hook(c.step, 1, [&] { testing::swap_for_link(project, moved, outside); });
        std::string error;
        std::string sent; // the web project the command answered
        switch (c.command) {
        case Command::Upload:
            if (auto done =
                    upload_project(server.url(), "test-key", id, 5, project.string(), nullptr))
                sent = id;
            else
                error = done.error().message;
            break;
        case Command::Create:
            if (auto done =
                    create_project(server.url(), "test-key", "Made", project.string(), nullptr))
                sent = done->project_id;
            else
                error = done.error().message;
            break;
        case Command::Redownload:
            if (auto done =
                    redownload_project(server.url(), "test-key", id, project.string(), nullptr);
                !done)
                error = done.error().message;
            break;
        }

        EXPECT_EQ(testing::tree_files(outside), outside_files);
        EXPECT_EQ(read_sync_metadata(outside)->name, "Outside");
        if (c.succeeds) {
            ASSERT_EQ(error, "");
            // What was sent is the held folder's, and the link went into it.
            auto zip = server.zip_of(sent);
            auto names = testing::run_tool({"/usr/bin/unzip", "-Z1", zip.string()});
            EXPECT_EQ(names, "main.tex\nsub/part.tex\n");
            auto link = read_sync_metadata(moved);
            ASSERT_TRUE(link);
            EXPECT_EQ(link->project_id, sent);
        } else {
            // The extraction went into the held folder's staging folder; the replacement finds
            // the path no longer names the held folder, and undoes it all.
            EXPECT_EQ(error, "failed to clean project folder: " + project.string() +
                                 ": folder moved or replaced during the re-download");
            EXPECT_EQ(testing::tree_files(moved), project_files);
            EXPECT_EQ(testing::names_in(moved), (std::set<std::string>{"main.tex", "sub"}));
        }
    }
}

} // namespace
} // namespace quillora::sync

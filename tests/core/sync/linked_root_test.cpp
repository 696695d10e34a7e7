// A sync command that takes a folder by path never follows a link standing at that path: the
// link is refused with the registry's message, and the folder it leads to is neither read nor
// written.
#include "core/sync/project_create.hpp"
#include "core/sync/project_redownload.hpp"
#include "core/sync/project_upload.hpp"
#include "core/sync/sync_link.hpp"
#include "tests/core/sync/served_project.hpp"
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

TEST(LinkedProjectRoot, EverySyncCommandRefusesIt) {
    TempDir dir;
    FakeSyncServer server{dir / "server"};
    // The process id keeps the id distinct between test processes running at the same time.
    const std::string id = "l" + std::to_string(::getpid());
    testing::serve_one_file_project(server, dir.path(), id, "Linked");

    auto outside = dir / "outside";
    testing::write_outside_tree(outside);
    // The outside folder gets a link file naming this server and this project, so a command that
    // did follow the link would find a folder it could work on, and unlink would find a link file
    // to remove.
    ASSERT_TRUE(write_sync_metadata(outside, SyncMeta{server.url(), id, "Outside", 5, 1}));
    auto sentinel = testing::tree_files(outside);
    auto root = dir / "project";
    fs::create_symlink(outside, root);

    using Command = std::function<SyncError(const std::string& path)>;
    // The commands return different result types, so each wrapper keeps only the error, which lets
    // one loop check them all.
    const std::pair<const char*, Command> commands[] = {
        {"redownload",
         [&](const std::string& path) {
             return redownload_project(server.url(), "test-key", id, path, nullptr).error();
         }},
        {"upload",
         [&](const std::string& path) {
             return upload_project(server.url(), "test-key", id, 5, path, nullptr).error();
         }},
        {"create",
         [&](const std::string& path) {
             return create_project(server.url(), "test-key", "Made", path, nullptr).error();
         }},
        {"unlink", [&](const std::string& path) { return unlink_project_command(path).error(); }},
        {"meta", [&](const std::string& path) { return sync_meta_command(path).error(); }},
    };
    // Counted before the first command, so the equal count after the loop shows that each refusal
    // came before any request was sent.
    auto requests = server.requests().size();
    for (const auto& [name, command] : commands) {
        // A trailing "/" or "/." makes ordinary path lookup go through a link to the folder behind
        // it, even where the last component is not to be followed, so these spellings must be
        // refused too. The message repeats the path as it was given.
        for (std::string path : {root.string(), root.string() + "/", root.string() + "/."}) {
            SCOPED_TRACE(std::string(name) + " " + path);
            auto error = command(path);
            EXPECT_EQ(error.kind, "io");
            EXPECT_EQ(error.message,
                      path + ": the project folder is a symbolic link; it is not followed");
            EXPECT_EQ(testing::tree_files(outside), sentinel);
            // The fixed count keeps the comparison above from passing on two empty listings.
            EXPECT_EQ(testing::tree_files(outside).size(), 3u);
        }
    }
    EXPECT_EQ(server.requests().size(), requests);
    // Asked by its own path, the same folder is accepted, so the refusals came from the link
    // standing at the path and not from what the folder holds.
    auto outside_meta = sync_meta_command(outside.string());
    ASSERT_TRUE(outside_meta);
    EXPECT_FALSE(outside_meta->is_null());
}

} // namespace
} // namespace quillora::sync

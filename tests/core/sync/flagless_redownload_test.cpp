// The re-download on a file system that refuses the no-replace rename (the NFS client, 9p and
// many FUSE file systems do; here a real FUSE mount): the server's copy replaces the project, the
// files the server no longer has go, and a failure half-way puts every old file back, or keeps
// it and says where.
#include "core/sync/project_redownload.hpp"
#include "core/sync/sync_hooks.hpp"
#include "core/sync/sync_link.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/core/sync/sync_paths.hpp"
#include "tests/support/flagless_rename_mount.hpp"
#include "tests/support/sync_step_hook.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include <fmt/format.h>
#include <unistd.h>

namespace quillora::sync {
namespace {

namespace fs = std::filesystem;
using testing::entry_with_prefix;
using testing::FakeSyncServer;
using testing::names_in;
using testing::read_text;
using testing::StepHook;
using testing::TempDir;
using testing::write_text;
using Files = std::vector<std::pair<std::string, std::string>>;

class FlaglessRedownload : public ::testing::Test {
  protected:
    TempDir dir;
    std::optional<FakeSyncServer> server;
    std::optional<testing::FlaglessRenameMount> mount;
    // Unique per process: test cases run in parallel and share the temporary folder.
    const std::string id = "f" + std::to_string(::getpid());
    fs::path project;

    void SetUp() override {
        if (auto why = testing::flagless_rename_mount_unavailable())
            GTEST_SKIP() << *why;
        auto mounted = testing::FlaglessRenameMount::mount(dir / "backing", dir / "mount");
        ASSERT_TRUE(mounted) << mounted.error();
        mount.emplace(std::move(*mounted));
        server.emplace(dir / "server");
        project = mount->path() / "project";
    }

    // The server's copy: `files` zipped.
    void serve(const Files& files) {
        auto source = dir / "source";
        fs::remove_all(source);
        for (const auto& [path, text] : files)
            write_text(source / path, text);
        testing::zip_folder(source, dir / "p.zip");
        server->add_project(id, "Server name", 9, dir / "p.zip");
    }

    // A project of `count` old files, in sub-folders of ten each when `folders`, beside its
    // ".git" and link file; gives every old file.
    Files make_project(int count, bool folders) {
        for (int i = 0; i < count; ++i) {
            auto path = folders ? fmt::format("part-{}/old-{:03}.tex", i / 10, i)
                                : fmt::format("old-{:03}.tex", i);
            write_text(project / path, "old " + std::to_string(i));
        }
        write_text(project / ".git/HEAD", "ref: refs/heads/main\n");
        EXPECT_TRUE(write_sync_metadata(project, SyncMeta{"https://old", id, "Old name", 1, 2}));
        return testing::tree_files(project);
    }

    SyncResult<SyncDownloadResult> redownload() {
        return redownload_project(server->url(), "test-key", id, project.string(), nullptr);
    }
};

// Files only and with sub-folders: the old entries go (the server deleted them), the new ones
// are in, ".git" stays and no staging or backup folder is left.
TEST_F(FlaglessRedownload, TheServersCopyReplacesTheProject) {
    struct Case {
        std::string name;
        bool folders;
        Files served;
    };
    const Case cases[] = {
        {"files only", false, {{"main.tex", "new main"}, {"refs.bib", "new refs"}}},
        {"sub-folders", true, {{"main.tex", "new main"}, {"part-0/one.tex", "new one"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(project);
        make_project(100, c.folders);
        serve(c.served);
        auto result = redownload();
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->file_count, c.served.size());
        Files expected = c.served;
        expected.emplace_back(".git/HEAD", "ref: refs/heads/main\n");
        auto now = testing::tree_files(project);
        now.erase(
            std::remove_if(now.begin(), now.end(),
                           [](const auto& file) { return file.first == ".quillora-sync.json"; }),
            now.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(now, expected);
        EXPECT_EQ(read_sync_metadata(project)->name, "Server name");
        EXPECT_TRUE(entry_with_prefix(project, ".quillora-staging-").empty());
        EXPECT_TRUE(entry_with_prefix(project, ".quillora-backup-").empty());
    }
}

// Another program takes the names of the downloaded entries not yet moved in: the next move
// refuses to replace it and the re-download fails. Every old file is back byte for byte and the
// other program's files stay; when it also took an old file's name, that old file stays in the
// backup folder, which the message names.
TEST_F(FlaglessRedownload, AFailureHalfWayLosesNothing) {
    for (bool old_name_taken : {false, true}) {
        SCOPED_TRACE(old_name_taken ? "an old name taken too" : "only new names taken");
        fs::remove_all(project);
        auto old_files = make_project(300, old_name_taken);
        serve({{"new-a.tex", "a"}, {"new-b.tex", "b"}, {"new-c/inner.tex", "c"}});
        std::set<std::string> intruders;
        std::string backup_name;
        SyncResult<SyncDownloadResult> result = std::unexpected(SyncError{});
        {
            StepHook hook("redownload-move-in", 1, [&] {
                auto staging = entry_with_prefix(project, ".quillora-staging-");
                backup_name = entry_with_prefix(project, ".quillora-backup-").filename().string();
                for (const auto& name : names_in(staging)) {
                    if (!fs::exists(fs::symlink_status(project / name))) {
                        write_text(project / name, "another program's");
                        intruders.insert(name);
                    }
                }
                if (old_name_taken)
                    fs::create_directories(project / "part-15");
            });
            result = redownload();
        }
        ASSERT_FALSE(result);
        ASSERT_EQ(intruders.size(), 2u);
        const auto& message = result.error().message;
        EXPECT_TRUE(message.starts_with("failed to move downloaded files in: " + project.string() +
                                        "/new-"))
            << message;
        EXPECT_NE(message.find(": File exists (os error 17)"), std::string::npos) << message;
        for (const auto& name : intruders)
            EXPECT_EQ(read_text(project / name), "another program's");
        auto now = testing::tree_files(project);
        Files expected;
        for (const auto& [path, text] : old_files)
            if (!path.starts_with("part-15/"))
                expected.emplace_back(path, text);
        if (old_name_taken) {
            auto backup = project / backup_name;
            EXPECT_TRUE(message.ends_with(
                "; the project's own files that could not be put back are in " + backup.string()))
                << message;
            Files kept;
            for (const auto& [path, text] : old_files)
                if (path.starts_with("part-15/"))
                    kept.emplace_back(path, text);
            EXPECT_EQ(testing::tree_files(backup), kept);
            EXPECT_TRUE(fs::is_empty(project / "part-15"));
            for (auto& [path, text] : kept)
                expected.emplace_back(backup_name + "/" + path, text);
        } else {
            EXPECT_EQ(message.find("could not be put back"), std::string::npos) << message;
            EXPECT_TRUE(entry_with_prefix(project, ".quillora-backup-").empty());
        }
        for (const auto& name : intruders)
            expected.emplace_back(name, "another program's");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(now, expected);
        EXPECT_TRUE(entry_with_prefix(project, ".quillora-staging-").empty());
        EXPECT_EQ(read_sync_metadata(project)->name, "Old name");
    }
}

} // namespace
} // namespace quillora::sync

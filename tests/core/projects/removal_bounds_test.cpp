// A delete of a project folder stays in the folder and on its file system: a mount inside it is
// never entered (the outside folder mounted there keeps every entry, the answer names the mount),
// and a sub-folder moved out of the project while its parent is deleted is left whole where it
// went.
#include "core/projects/file_operations.hpp"
#include "core/projects/project_handle.hpp"
#include "core/projects/registry.hpp"
#include "platform/fs/remove_tree.hpp"
#include "tests/support/bind_mount.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::BindMount;
using testing::TempDir;

class RemovalBounds : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root);
        project = *register_project(test.backend, root);
    }
    void TearDown() override { set_removal_step_hook(nullptr); }
    Status remove(std::string_view path) {
        return mutate_project_path(test.backend, project.id, path, "delete", std::nullopt);
    }
    TempDir temp;
    testing::TestBackend test{temp.path()};
    fs::path root = temp / "project";
    fs::path outside = temp / "outside";
    Project project;
};

TEST_F(RemovalBounds, AMountInsideTheFolderIsNeverEnteredAndIsNamed) {
    for (int i = 0; i < 23; ++i)
        testing::write_text(outside / ("entry" + std::to_string(i) + ".tex"), "outside\n");
    testing::write_text(outside / "inner/deep.tex", "outside\n");
    auto outside_before = testing::tree_snapshot(outside);
    struct Case {
        const char* mount_point; // below the project folder
        const char* removed;     // the path deleted
        const char* message;
    };
    const Case cases[] = {
        {"d/m", "d", "d: d/m: another file system is mounted here; not removed"},
        {"d/e/m", "d", "d: d/e/m: another file system is mounted here; not removed"},
        {"m", "m", "m: m: another file system is mounted here; not removed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mount_point);
        testing::write_text(root / c.removed / "own.tex", "own\n");
        fs::create_directories(root / c.mount_point);
        BindMount mount(outside, root / c.mount_point);
        if (!mount.error().empty())
            GTEST_SKIP() << "a bind mount needs root: " << mount.error();
        EXPECT_EQ(testing::error_text(remove(c.removed)), c.message);
        EXPECT_EQ(testing::tree_snapshot(outside), outside_before)
            << "nothing of the mounted folder is removed";
    }
}

// The history's restore and its undo remove files one at a time through the project handle: a
// file reached through a mount is left as it is, and the answer names the mount.
TEST_F(RemovalBounds, AFileRemovalThroughAMountIsRefusedNamingIt) {
    testing::write_text(outside / "x.tex", "outside\n");
    testing::write_text(outside / "inner/y.tex", "outside\n");
    auto outside_before = testing::tree_snapshot(outside);
    fs::create_directories(root / "d/m");
    BindMount mount(outside, root / "d/m");
    if (!mount.error().empty())
        GTEST_SKIP() << "a bind mount needs root: " << mount.error();
    auto handle = open_project_handle(root);
    ASSERT_TRUE(handle) << handle.error();
    const std::pair<const char*, const char*> cases[] = {
        {"d/m/x.tex", "d/m/x.tex: d/m: another file system is mounted here; not removed"},
        {"d/m/inner/y.tex",
         "d/m/inner/y.tex: d/m: another file system is mounted here; not removed"},
    };
    for (const auto& [path, message] : cases)
        EXPECT_EQ(testing::error_text(remove_tree_file(*handle, path)), message);
    EXPECT_EQ(testing::tree_snapshot(outside), outside_before);
}

TEST_F(RemovalBounds, ASubFolderMovedOutDuringTheDeleteIsLeftWholeWhereItWent) {
    struct Case {
        const char* moved;    // the folder moved out of the project
        const char* removing; // the folder whose emptying moves it, after the first entry
        const char* message;
    };
    const Case cases[] = {
        {"drafts/sub", "drafts/sub", "drafts: drafts/sub: folder moved while it was being removed"},
        {"drafts/sub", "drafts/sub/deeper",
         "drafts: drafts/sub/deeper: folder moved while it was being removed"},
        {"drafts", "drafts/sub", "drafts: drafts/sub: folder moved while it was being removed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.moved) + " while " + c.removing);
        fs::remove_all(temp / "moved");
        fs::remove_all(root / "drafts");
        for (int i = 0; i < 50; ++i) {
            testing::write_text(root / "drafts/sub" / ("f" + std::to_string(i) + ".tex"), "x");
            testing::write_text(root / "drafts/sub/deeper" / ("g" + std::to_string(i) + ".tex"),
                                "y");
        }
        int reached = 0;
        std::map<std::string, std::string> moved_after;
        // The folder is removed under a hidden name of its own, which stands for "drafts" here.
        set_removal_step_hook([&](const std::string& folder) {
            auto slash = folder.find('/');
            auto aside = folder.substr(0, slash);
            if (!aside.starts_with(".quillora-trash-"))
                return;
            auto shown = "drafts" + (slash == std::string::npos ? "" : folder.substr(slash));
            if (shown != c.removing || reached++ != 1)
                return;
            fs::rename(root / (aside + std::string(c.moved).substr(6)), temp / "moved");
            moved_after = testing::tree_snapshot(temp / "moved");
        });
        auto error = testing::error_text(remove("drafts"));
        set_removal_step_hook(nullptr);
        ASSERT_EQ(reached, 2);
        EXPECT_EQ(error, c.message);
        ASSERT_FALSE(moved_after.empty());
        EXPECT_EQ(testing::tree_snapshot(temp / "moved"), moved_after)
            << "nothing is removed at the moved folder's new place";
    }
}

} // namespace
} // namespace quillora

#include "core/projects/file_operations.hpp"
#include "core/projects/registry.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class FileOperationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root);
        project = *register_project(test.backend, root);
    }
    Status mutate(std::string_view path, std::string_view action,
                  std::optional<std::string> destination = std::nullopt) {
        return mutate_project_path(test.backend, project.id, path, action, destination);
    }
    TempDir temp;
    testing::TestBackend test{temp.path()};
    fs::path root = temp / "project";
    Project project;
};

TEST_F(FileOperationsTest, RefusalsChangeNothing) {
    testing::write_text(root / "a.tex", "a");
    testing::write_text(root / "b.tex", "b");
    fs::create_directory(root / "folder");
    fs::create_directories(temp / "outside");
    fs::create_directory_symlink(temp / "outside", root / "away");

    struct Case {
        const char* path;
        const char* action;
        std::optional<std::string> destination;
        const char* message;
    };
    const Case cases[] = {
        {"", "delete", std::nullopt, "Cannot mutate project root through file operations"},
        {"", "frobnicate", std::nullopt, "Cannot mutate project root through file operations"},
        {".", "delete", std::nullopt, "Expected a project-relative path"},
        {"/", "mkdir", std::nullopt, "Expected a project-relative path"},
        {"a.tex", "Delete", std::nullopt, "Unknown file operation"},
        {"a.tex", "rename", std::nullopt, "Missing destination"},
        {"a.tex", "rename", "b.tex", "Destination exists"},
        {"a.tex", "rename", "folder", "Destination exists"},
        {"a.tex", "rename", "../a.tex", "Expected a project-relative path"},
        {"a.tex", "rename", "/tmp/a.tex", "Expected a project-relative path"},
        {"a.tex", "rename", "C:/a.tex", "Expected a project-relative path"},
        {"a.tex", "rename", "away/a.tex", "Symlink operations are not supported"},
        {"away", "delete", std::nullopt, "Symlink operations are not supported"},
        {"away/x", "mkdir", std::nullopt, "Symlink operations are not supported"},
        {"missing.tex", "delete", std::nullopt,
         "missing.tex: No such file or directory (os error 2)"},
        {"missing.tex", "rename", "c.tex", "missing.tex: No such file or directory (os error 2)"},
        {"a.tex", "rename", "nofolder/a.tex",
         "nofolder/a.tex: No such file or directory (os error 2)"},
        {"a.tex", "mkdir", std::nullopt, "a.tex: Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.action);
        auto result = mutate(c.path, c.action, c.destination);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.message);
    }
    EXPECT_EQ(testing::read_text(root / "a.tex"), "a");
    EXPECT_EQ(testing::read_text(root / "b.tex"), "b");
    EXPECT_TRUE(fs::is_symlink(root / "away"));
    EXPECT_FALSE(fs::exists(temp / "outside/x"));
}

TEST_F(FileOperationsTest, MkdirRenameAndDelete) {
    ASSERT_TRUE(mutate("x/y/z", "mkdir"));
    EXPECT_TRUE(fs::is_directory(root / "x/y/z"));
    ASSERT_TRUE(mutate("x/y/z", "mkdir"));

    testing::write_text(root / "a.tex", "a");
    ASSERT_TRUE(mutate("a.tex", "rename", "x/y/moved.tex"));
    EXPECT_EQ(testing::read_text(root / "x/y/moved.tex"), "a");
    ASSERT_TRUE(mutate("x/y", "rename", "w"));
    EXPECT_TRUE(fs::exists(root / "w/moved.tex"));
    EXPECT_FALSE(fs::exists(root / "x/y"));
    EXPECT_TRUE(fs::exists(root / "w/z"));

    ASSERT_TRUE(mutate("w/moved.tex", "delete"));
    EXPECT_FALSE(fs::exists(root / "w/moved.tex"));
}

TEST_F(FileOperationsTest, RecursiveDeleteNeverEntersLinks) {
    testing::write_text(temp / "outside/keep.tex", "keep");
    testing::write_text(root / "tree/sub/deep.tex", "x");
    testing::write_text(root / "tree/top.tex", "x");
    fs::create_directory_symlink(temp / "outside", root / "tree/sub/link");
    fs::create_symlink(temp / "outside/keep.tex", root / "tree/file-link");
    ASSERT_TRUE(mutate("tree", "delete"));
    EXPECT_FALSE(fs::exists(root / "tree"));
    EXPECT_EQ(testing::read_text(temp / "outside/keep.tex"), "keep");
}

TEST_F(FileOperationsTest, LockedProjectRefusesEveryAction) {
    testing::write_text(root / "a.tex", "a");
    fs::create_directories(temp / ("data/review-" + project.id + ".json"));
    for (const char* action : {"mkdir", "delete", "rename"}) {
        SCOPED_TRACE(action);
        EXPECT_EQ(mutate("a.tex", action, "b.tex").error(),
                  "Project is locked by an agent turn or pending review");
    }
    EXPECT_TRUE(fs::exists(root / "a.tex"));
}

} // namespace
} // namespace quillora

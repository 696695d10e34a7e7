/*
 * Drives mkdir, rename and delete on a project's paths and checks both the answer and what is left
 * on disk. Every action goes through mutate(), which passes the fixture's backend and project id
 * to the one entry point. The cases cover refusals that must leave files alone, links that must
 * not be followed, a delete stopped part-way in a child process, and a project locked against
 * changes. Outside files are placed beside the project root in the same temporary directory, so
 * any effect that gets past a link can be seen.
 */
#include "core/projects/file_operations.hpp"
#include "core/projects/registry.hpp"
#include "platform/fs/remove_tree.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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
    // The destination matters to rename only; leaving it out gives std::nullopt, which a rename
    // refuses with "Missing destination".
    Status mutate(std::string_view path, std::string_view action,
                  std::optional<std::string> destination = std::nullopt) {
        return mutate_project_path(test.backend, project.id, path, action, destination);
    }
    TempDir temp;
    testing::TestBackend test{temp.path()};
    // The project is a sub-folder of temp, beside the backend's "data" folder, so tests that
    // compare all names in root see project entries only.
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
    // The messages also fix the order of the checks. An empty path is refused as the project root
    // even with the unknown action "frobnicate", so the path is looked at before the action.
    // Action names are case-sensitive. A rename onto an existing folder is refused and does not
    // move the file into it, and mkdir on a plain file answers "Not a directory" and not that it
    // exists.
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
        {"away/x", "delete", std::nullopt, "Symlink operations are not supported"},
        {"away", "rename", "here", "Symlink operations are not supported"},
        {"away/x", "mkdir", std::nullopt, "Symlink operations are not supported"},
        {"missing.tex", "delete", std::nullopt, "No such file or directory (os error 2)"},
        {"missing.tex", "rename", "c.tex", "No such file or directory (os error 2)"},
        {"a.tex", "rename", "nofolder/a.tex", "No such file or directory (os error 2)"},
        {"a.tex", "mkdir", std::nullopt, "Not a directory (os error 20)"},
        {"a.tex/x", "mkdir", std::nullopt, "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.action);
        auto result = mutate(c.path, c.action, c.destination);
        // A success stops the test here, because error() on the next line needs a failed result.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.message);
    }
    EXPECT_EQ(testing::read_text(root / "a.tex"), "a");
    EXPECT_EQ(testing::read_text(root / "b.tex"), "b");
    EXPECT_TRUE(fs::is_symlink(root / "away"));
    // Had mkdir on "away/x" followed the link, the new folder would have appeared here.
    EXPECT_FALSE(fs::exists(temp / "outside/x"));
}

TEST_F(FileOperationsTest, MkdirRenameAndDelete) {
    // None of x, x/y and x/y/z exists yet, so mkdir has to create the missing parents as well.
    ASSERT_TRUE(mutate("x/y/z", "mkdir"));
    EXPECT_TRUE(fs::is_directory(root / "x/y/z"));
    // Repeating mkdir on a folder that is already there succeeds, so callers need not check first.
    ASSERT_TRUE(mutate("x/y/z", "mkdir"));

    testing::write_text(root / "a.tex", "a");
    // Rename also moves between folders, but the destination's parent must exist already: x/y
    // does, while "nofolder/a.tex" in the refusals above fails.
    ASSERT_TRUE(mutate("a.tex", "rename", "x/y/moved.tex"));
    EXPECT_EQ(testing::read_text(root / "x/y/moved.tex"), "a");
    ASSERT_TRUE(mutate("x/y", "rename", "w"));
    EXPECT_TRUE(fs::exists(root / "w/moved.tex"));
    EXPECT_FALSE(fs::exists(root / "x/y"));
    // The folder moves with everything in it, so the empty folder z arrives under w along with
    // moved.tex.
    EXPECT_TRUE(fs::exists(root / "w/z"));

    ASSERT_TRUE(mutate("w/moved.tex", "delete"));
    EXPECT_FALSE(fs::exists(root / "w/moved.tex"));
}

TEST_F(FileOperationsTest, RecursiveDeleteNeverEntersLinks) {
    testing::write_text(temp / "outside/keep.tex", "keep");
    testing::write_text(root / "tree/sub/deep.tex", "x");
    testing::write_text(root / "tree/top.tex", "x");
    // One link leads to a folder and the other to a file, at different depths. The delete has to
    // unlink both as entries; entering the first or deleting through the second would take
    // keep.tex with it.
    fs::create_directory_symlink(temp / "outside", root / "tree/sub/link");
    fs::create_symlink(temp / "outside/keep.tex", root / "tree/file-link");
    ASSERT_TRUE(mutate("tree", "delete"));
    EXPECT_FALSE(fs::exists(root / "tree"));
    EXPECT_EQ(testing::read_text(temp / "outside/keep.tex"), "keep");
}

// A link named by the path is deleted as a link, wherever it points; what it points to stays.
TEST_F(FileOperationsTest, DeletingALinkRemovesTheLinkOnly) {
    testing::write_text(temp / "outside/keep.tex", "keep");
    testing::write_text(root / "inside.tex", "inside");
    fs::create_directories(root / "sub");
    // Only the last part of each path is a link. A link in the middle, as in "away/x", is refused
    // instead of deleted.
    const std::pair<fs::path, fs::path> links[] = {
        {"to-outside-folder", temp / "outside"},
        {"sub/to-outside-file", temp / "outside/keep.tex"},
        {"to-inside-file", root / "inside.tex"},
        {"dangling", temp / "missing"},
    };
    for (const auto& [link, target] : links) {
        SCOPED_TRACE(link.string());
        fs::create_symlink(target, root / link);
        auto deleted = mutate(link.string(), "delete");
        EXPECT_TRUE(deleted) << deleted.error();
        // symlink_status looks at the link itself. Plain exists(path) follows it and would answer
        // false for "dangling" even if the link were still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / link)));
    }
    EXPECT_EQ(testing::read_text(temp / "outside/keep.tex"), "keep");
    EXPECT_EQ(testing::read_text(root / "inside.tex"), "inside");
}

// A folder delete killed half-way never leaves a half-deleted folder under the user's name: the
// folder was moved aside to a hidden name first, and the next start removes what is left there.
TEST_F(FileOperationsTest, AFolderDeleteKilledHalfWayLeavesNothingTheNextStartKeeps) {
    // Twenty files leave plenty to remove after the fifth step, where the child stops.
    for (int i = 0; i < 20; ++i)
        testing::write_text(root / "drafts/sub" / ("f" + std::to_string(i) + ".tex"), "x");
    testing::write_text(root / "kept.tex", "kept");
    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        int reached = 0;
        // The hook is set in the child's own memory, so the parent's later delete of "more" runs
        // without it.
        set_removal_step_hook([&reached](const std::string&) {
            if (++reached == 5)
                ::_exit(42);
        });
        (void)mutate("drafts", "delete");
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    EXPECT_FALSE(fs::exists(root / "drafts"));
    auto aside = testing::entry_with_prefix(root, ".quillora-trash-");
    // This has to be checked before the restart, as it shows that there was something left for the
    // restart to remove.
    ASSERT_FALSE(aside.empty());
    { testing::TestBackend restarted(temp.path()); }
    // A second backend over the same data folder was built and destroyed just above; its start
    // alone cleared the hidden folder, with no call that names the project.
    EXPECT_EQ(testing::names_in(root), (std::set<std::string>{"kept.tex"}));

    // A delete that runs to its end leaves nothing aside either.
    testing::write_text(root / "more/a.tex", "a");
    ASSERT_TRUE(mutate("more", "delete"));
    EXPECT_EQ(testing::names_in(root), (std::set<std::string>{"kept.tex"}));
}

TEST_F(FileOperationsTest, LockedProjectRefusesEveryAction) {
    testing::write_text(root / "a.tex", "a");
    // An empty directory under the review file's name is enough to lock the project.
    fs::create_directories(temp / ("data/review-" + project.id + ".json"));
    for (const char* action : {"mkdir", "delete", "rename"}) {
        SCOPED_TRACE(action);
        // Without the lock, mkdir on the file a.tex would answer "Not a directory (os error 20)",
        // so this message shows that the lock is checked first. The destination is passed to all
        // three actions to keep the call uniform.
        EXPECT_EQ(mutate("a.tex", action, "b.tex").error(),
                  "Project is locked by an agent turn or pending review");
    }
    EXPECT_TRUE(fs::exists(root / "a.tex"));
}

} // namespace
} // namespace quillora

// A folder of the project swapped for a link to an outside folder while a file command writes, and
// a file its owner may not read: the command fails naming its file, and nothing outside changes.
#include "core/projects/file_access.hpp"
#include "core/projects/file_operations.hpp"
#include "core/projects/project_handle.hpp"
#include "core/projects/registry.hpp"
#include "platform/hash.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/unprivileged_thread.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quillora {
namespace {

namespace fs = std::filesystem;

Bytes command_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A project with a/x.tex, b/keep.tex and b/sub/deep.tex; beside it an outside folder holding
// entries of the names the commands write, remove and rename.
class FileCommandSwap : public ::testing::Test {
  public:
    void SetUp() override {
        testing::write_text(root / "a/x.tex", "x\n");
        testing::write_text(root / "b/keep.tex", "keep\n");
        testing::write_text(root / "b/sub/deep.tex", "deep\n");
        for (const char* name : {"keep.tex", "x.tex", "sub/deep.tex", "new/added.tex"})
            testing::write_text(outside / name, std::string("outside ") + name + "\n");
        project = *register_project(test.backend, root);
        outside_before = testing::tree_snapshot(outside);
    }
    void TearDown() override { set_file_command_hook(nullptr); }

    Result<std::string> write(std::string_view path, std::string_view text,
                              std::optional<std::string> expected) {
        return write_project_file(test.backend, project.id, path, command_bytes(text), expected);
    }
    Status mutate(std::string_view path, std::string_view action,
                  std::optional<std::string> destination = std::nullopt) {
        return mutate_project_path(test.backend, project.id, path, action, destination);
    }

    testing::TempDir temp;
    testing::TestBackend test{temp.path()};
    fs::path root = temp / "project";
    fs::path outside = temp / "outside";
    Project project;
    std::map<std::string, std::string> outside_before;
};

TEST_F(FileCommandSwap, AFolderSwappedForALinkFailsTheFileAndLeavesTheOutsideAlone) {
    struct Case {
        std::string name;
        std::function<std::string(FileCommandSwap&)> run; // the failure text, empty on success
        std::string named;                                // the file the failure names
    };
    const std::vector<Case> cases = {
        {"save over a file",
         [](auto& f) {
             return testing::error_text(
                 f.write("b/keep.tex", "mine\n", sha1_hex(std::string_view("keep\n"))));
         },
         "b/keep.tex"},
        {"save of a new file in a new folder",
         [](auto& f) { return testing::error_text(f.write("b/new/added.tex", "mine\n", {})); },
         "b/new/added.tex"},
        {"delete of a file",
         [](auto& f) { return testing::error_text(f.mutate("b/keep.tex", "delete")); },
         "b/keep.tex"},
        {"delete of a folder",
         [](auto& f) { return testing::error_text(f.mutate("b/sub", "delete")); }, "b/sub"},
        {"rename out of the folder",
         [](auto& f) {
             return testing::error_text(f.mutate("b/keep.tex", "rename", "a/keep.tex"));
         },
         "b/keep.tex"},
        {"rename into the folder",
         [](auto& f) { return testing::error_text(f.mutate("a/x.tex", "rename", "b/y.tex")); },
         "a/x.tex"},
        {"mkdir below the folder",
         [](auto& f) { return testing::error_text(f.mutate("b/new/deeper", "mkdir")); },
         "b"}, // the folders made so far
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Recreated for each case: the last one moved the project's folder away.
        if (fs::is_symlink(root / "b")) {
            fs::remove(root / "b");
            fs::remove_all(temp / "b-moved");
            testing::write_text(root / "b/keep.tex", "keep\n");
            testing::write_text(root / "b/sub/deep.tex", "deep\n");
        }
        int swaps = 0;
        set_file_command_hook([&](const std::string&) {
            ++swaps;
            testing::swap_for_link(root / "b", temp / "b-moved", outside);
        });
        auto error = c.run(*this);
        set_file_command_hook(nullptr);
        ASSERT_EQ(swaps, 1);
        EXPECT_TRUE(error.starts_with(c.named + ": ")) << error;
        EXPECT_EQ(testing::tree_snapshot(outside), outside_before)
            << "nothing outside is written, removed or renamed";
        EXPECT_EQ(testing::read_text(root / "a/x.tex"), "x\n");
    }
}

// A link standing at the registered path is refused by every file command, as by the history:
// the folder it names is never written.
TEST_F(FileCommandSwap, ALinkAtTheProjectFolderIsRefused) {
    fs::copy(root, temp / "copy", fs::copy_options::recursive);
    testing::swap_for_link(root, temp / "project-moved", temp / "copy");
    auto copy_before = testing::tree_snapshot(temp / "copy");
    std::string refused = root.native() + ": " + ProjectHandle::k_project_folder_is_link;
    EXPECT_EQ(
        testing::error_text(write("b/keep.tex", "mine\n", sha1_hex(std::string_view("keep\n")))),
        refused);
    EXPECT_EQ(testing::error_text(mutate("b/sub", "delete")), refused);
    EXPECT_EQ(testing::error_text(mutate("a/x.tex", "rename", "a/y.tex")), refused);
    EXPECT_EQ(testing::error_text(mutate("c", "mkdir")), refused);
    EXPECT_EQ(testing::tree_snapshot(temp / "copy"), copy_before);
}

TEST_F(FileCommandSwap, AFileItsOwnerMayNotReadFailsWithTheSystemsText) {
    testing::write_text(root / "locked/file.tex", "secret\n");
    fs::permissions(root / "locked/file.tex", fs::perms::none);
    ASSERT_TRUE(testing::run_without_capabilities([&] {
        EXPECT_EQ(
            testing::error_text(read_project_file(test.backend, project.id, "locked/file.tex")),
            "Permission denied (os error 13)");
        EXPECT_EQ(testing::error_text(write("locked/file.tex", "mine\n", std::nullopt)),
                  "Permission denied (os error 13)");
    }));
    fs::permissions(root / "locked/file.tex", fs::perms::owner_read);
    EXPECT_EQ(testing::read_text(root / "locked/file.tex"), "secret\n");
}

} // namespace
} // namespace quillora

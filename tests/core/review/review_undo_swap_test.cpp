// A folder of the project swapped for a link to an outside folder while the review's undo puts a
// file back: the undo fails naming the file, the stored review stays, and nothing outside changes.
// A file or folder its owner may not read or write: the undo fails with the system's text alone.
#include "core/projects/registry.hpp"
#include "core/review/pending_review.hpp"
#include "core/review/review_commands.hpp"
#include "platform/fs/tree_writer.hpp"
#include "tests/core/review/review_fixture.hpp"
#include "tests/support/unprivileged_thread.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::ReviewLevel;

// A turn that changed b/keep.tex, added b/added.tex and deleted b/gone.tex; beside the project
// an outside folder holding files of those names.
class ReviewUndoSwap : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::write_text(root / "a/main.tex", "main\n");
        testing::write_text(root / "b/keep.tex", "changed\n");
        testing::write_text(root / "b/added.tex", "added\n");
        for (const char* name : {"keep.tex", "added.tex", "gone.tex"})
            testing::write_text(outside / name, std::string("outside ") + name + "\n");
        auto project = register_project(test.backend, root);
        ASSERT_TRUE(project) << project.error();
        id = project->id;
        review_file = testing::write_stored_review(
            temp / "backend" / "data", id,
            {ReviewLevel{{{"b/keep.tex", "keep\n"}, {"b/gone.tex", "gone\n"}},
                         {{"b/keep.tex", "changed\n"}, {"b/added.tex", "added\n"}}}});
        outside_before = testing::tree_snapshot(outside);
    }
    void TearDown() override { set_accept_step_hook(nullptr); }

    testing::TempDir temp;
    testing::TestBackend test{temp / "backend"};
    fs::path root = temp / "project";
    fs::path outside = temp / "outside";
    std::string id;
    fs::path review_file;
    std::map<std::string, std::string> outside_before;
};

TEST_F(ReviewUndoSwap, AFolderSwappedForALinkFailsTheFileAndLeavesTheOutsideAlone) {
    struct Case {
        std::string path; // the file undone: rewritten, removed or written back
        bool batch;       // through project_resolve_review_batch, else project_resolve_review
    };
    const Case cases[] = {{"b/keep.tex", true}, {"b/added.tex", false}, {"b/gone.tex", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (fs::is_symlink(root / "b")) {
            fs::remove(root / "b");
            fs::rename(temp / "b-moved", root / "b");
        }
        auto stored = testing::read_text(review_file);
        int swaps = 0;
        set_accept_step_hook([&](AcceptStep step) {
            if (step == AcceptStep::UndoFileChecked && swaps++ == 0)
                testing::swap_for_link(root / "b", temp / "b-moved", outside);
        });
        auto error =
            c.batch ? testing::error_text(backend_resolve_review_batch(test.backend, id, {c.path},
                                                                       true, std::nullopt))
                    : testing::error_text(backend_resolve_review(test.backend, id, c.path, true));
        set_accept_step_hook(nullptr);
        ASSERT_EQ(swaps, 1);
        EXPECT_TRUE(error.starts_with(c.path + ": b: ")) << error;
        EXPECT_EQ(testing::tree_snapshot(outside), outside_before)
            << "nothing outside is written or removed";
        EXPECT_EQ(testing::read_text(review_file), stored);
    }
}

// The whole batch goes through the project folder opened once: the project folder swapped for a
// link to a copy of it after the first file is put back fails the rest, and the copy the link
// names is never written or removed.
TEST_F(ReviewUndoSwap, AProjectFolderSwappedForALinkHalfWayFailsTheRestOfTheBatch) {
    auto copy = temp / "copy";
    fs::copy(root, copy, fs::copy_options::recursive);
    auto copy_before = testing::tree_snapshot(copy);
    auto stored = testing::read_text(review_file);
    int restored = 0;
    set_accept_step_hook([&](AcceptStep step) {
        if (step == AcceptStep::UndoFileRestored && restored++ == 0)
            testing::swap_for_link(root, temp / "project-moved", copy);
    });
    auto error = testing::error_text(backend_resolve_review_batch(
        test.backend, id, {"b/keep.tex", "b/added.tex", "b/gone.tex"}, true, std::nullopt));
    set_accept_step_hook(nullptr);
    ASSERT_EQ(restored, 1);
    // The batch goes in path order: b/added.tex was removed, b/gone.tex is refused.
    EXPECT_EQ(error, "b/gone.tex: " + root.native() + ": " + TreeWriter::k_moved_text);
    EXPECT_EQ(testing::tree_snapshot(copy), copy_before) << "nothing written through the link";
    EXPECT_EQ(testing::tree_snapshot(outside), outside_before);
    EXPECT_FALSE(fs::exists(temp / "project-moved/b/added.tex"));
    EXPECT_EQ(testing::read_text(temp / "project-moved/b/keep.tex"), "changed\n");
    EXPECT_EQ(testing::read_text(review_file), stored);
}

TEST_F(ReviewUndoSwap, AFailureOfTheSystemIsItsTextAlone) {
    struct Case {
        std::string path;       // the file undone
        fs::perms file, folder; // the permissions of b/keep.tex and of b meanwhile
    };
    constexpr auto k_all = fs::perms::owner_all;
    constexpr auto k_read = fs::perms::owner_read | fs::perms::owner_exec;
    const Case cases[] = {
        {"b/keep.tex", fs::perms::none, k_all},         // the check's read
        {"b/gone.tex", fs::perms::owner_read, k_read},  // written back
        {"b/added.tex", fs::perms::owner_read, k_read}, // removed
    };
    auto stored = testing::read_text(review_file);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        fs::permissions(root / "b/keep.tex", c.file);
        fs::permissions(root / "b", c.folder);
        ASSERT_TRUE(testing::run_without_capabilities([&] {
            EXPECT_EQ(testing::error_text(backend_resolve_review(test.backend, id, c.path, true)),
                      "Permission denied (os error 13)");
        }));
        fs::permissions(root / "b", k_all);
        fs::permissions(root / "b/keep.tex", fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(testing::read_text(root / "b/keep.tex"), "changed\n");
        EXPECT_EQ(testing::read_text(review_file), stored);
    }
}

} // namespace
} // namespace quillora

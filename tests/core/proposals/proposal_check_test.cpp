// An application checks the project after its merge, under the history lock that its acceptance
// then keeps: whatever changed the project or its repository since the merge read it refuses the
// application before anything is written, however little the change shows.
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;

// Each row makes its own project of two files and a proposal that rewrites only main.tex, then
// lets the row's change run from the step hook at the moment the merge is done. That moment is
// inside the application, so the change comes too late for the merge to have read it.
TEST(ProposalCheck, AChangeBetweenTheMergeAndTheAcceptanceRefusesTheApplication) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::optional<std::string> message; // none: applied
    };
    const Case cases[] = {
        {"nothing changed", [](const fs::path&) {}, std::nullopt},
        {"an untouched file's bytes, its size and time kept",
         [](const fs::path& root) {
             // "KEEP\n" has the same five bytes in length as "keep\n", and the time is read before
             // the write and put back after it, so a comparison of size and modification time
             // alone would miss this edit.
             auto file = root / "keep.tex";
             auto time = fs::last_write_time(file);
             testing::write_text(file, "KEEP\n");
             fs::last_write_time(file, time);
         },
         "Main document changed during merge; retry"},
        {"a merged file's bytes, its size and time kept",
         [](const fs::path& root) {
             // The same disguise on the file the proposal rewrites: accepting here would replace
             // the edit "ONE\n" with "two\n".
             auto file = root / "main.tex";
             auto time = fs::last_write_time(file);
             testing::write_text(file, "ONE\n");
             fs::last_write_time(file, time);
         },
         "Main document changed during merge; retry"},
        {"a file added",
         [](const fs::path& root) { testing::write_text(root / "sub/extra.tex", "x\n"); },
         "Main document changed during merge; retry"},
        {"a file removed", [](const fs::path& root) { fs::remove(root / "keep.tex"); },
         "Main document changed during merge; retry"},
        {"a commit in the document repository",
         [](const fs::path& root) {
             // An empty commit moves HEAD and leaves the files as they were, so this row expects
             // the message about the Git target.
             git(root, {"commit", "-q", "--allow-empty", "-m", "x"});
         },
         "Git target changed during merge; retry"},
        {"a file changed and a commit made",
         [](const fs::path& root) {
             // With both changed, the message about the document is expected, which pins the order
             // in which the two are reported.
             testing::write_text(root / "keep.tex", "kept?\n");
             git(root, {"commit", "-q", "--allow-empty", "-m", "x"});
         },
         "Main document changed during merge; retry"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        testing::ProposalProject project({{"main.tex", "one\n"}, {"keep.tex", "keep\n"}});
        auto proposal = project.make_proposal({{"main.tex", "two\n"}});
        auto root = project.root();
        // The hook holds references to this pass's `root` and `test_case`, so it must not outlive
        // the pass.
        set_apply_step_hook([&](ApplyStep step) {
            if (step == ApplyStep::Merged)
                test_case.change(root);
        });
        auto applied = testing::run_operation(project, proposal, "proposal_apply");
        // Cleared before the assertions, since a failed ASSERT returns from the test at once and
        // would leave the hook set with dangling references.
        set_apply_step_hook(nullptr);
        // The row without a change shows that the hook alone does not cause a refusal.
        if (!test_case.message) {
            ASSERT_TRUE(applied) << applied.error();
            EXPECT_EQ(testing::record_of(project, proposal).state, "applied");
            EXPECT_EQ(testing::read_text(root / "main.tex"), "two\n");
            continue;
        }
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), *test_case.message);
        // Nothing of the application was written: the project is as the change left it.
        EXPECT_EQ(testing::record_of(project, proposal).state, "ready");
        EXPECT_FALSE(fs::exists(project.proposal_folder(proposal.id) / "application.json"));
        // The text left differs by row ("one\n" or "ONE\n"), so only the proposal's text is ruled
        // out.
        EXPECT_NE(testing::read_text(root / "main.tex"), "two\n");
    }
}

} // namespace
} // namespace quillora

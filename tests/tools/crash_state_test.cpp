// What the crash-point sweep reads of a fixture's repositories: the commits one holds are compared
// as numbers with those of before and after the command, a repository absent from a state holding
// none.

#include "tests/core/history/git_oracle.hpp"
#include "tests/support/crash_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;

// The paper of `root` with a repository of `commits` commits (none: an unborn branch).
void paper_with_commits(const fs::path& root, int commits) {
    auto folder = root / "projects/paper";
    testing::write_text(folder / "main.tex", "main\n");
    ASSERT_EQ(git(folder, {"init", "-q", "-b", "main"}).exit_code, 0);
    for (int made = 0; made < commits; ++made)
        ASSERT_EQ(git(folder, {"commit", "-q", "--allow-empty", "-m", "version"}).exit_code, 0);
}

TEST(CrashState, CommitsAreComparedAsNumbersAndNoRepositoryHoldsNone) {
    testing::TempDir without;
    testing::write_text(without / "projects/paper/main.tex", "main\n");
    Json before = testing::observable_state(without.path(), {});
    EXPECT_TRUE(before["repos"].empty()) << before.dump();

    struct Case {
        int now;
        bool fails;
    };
    // Before: no repository; after: one commit.
    for (auto [now_commits, fails] : {Case{0, false}, Case{1, false}, Case{2, true}}) {
        testing::TempDir with_after;
        paper_with_commits(with_after.path(), 1);
        testing::TempDir with_now;
        paper_with_commits(with_now.path(), now_commits);
        Json after = testing::observable_state(with_after.path(), {});
        Json now = testing::observable_state(with_now.path(), {});
        EXPECT_EQ(now["repos"]["<root>/projects/paper"]["commits"], std::to_string(now_commits))
            << now.dump();
        auto wrong = testing::commits_neither_old_nor_new(before, after, now);
        EXPECT_EQ(wrong.empty(), !fails) << now_commits << " commits: " << wrong;
        if (fails) {
            EXPECT_EQ(wrong, "<root>/projects/paper holds 2 commits (0 before, 1 after)");
        }
    }
}

} // namespace
} // namespace quillora

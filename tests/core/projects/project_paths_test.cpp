/*
 * Checks how a relative path from a request is turned into a full path under the project root, and
 * how a list of paths is cut down to those below a base folder. The first function may fail, so
 * its tests compare either the resolved path or the exact message. It looks at the disk for links
 * and for the root, yet accepts paths that do not exist. The second is tested with paths that are
 * never created, by value alone.
 */
#include "core/projects/project_paths.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Exactly one of expected and message is set in each row, and the loop chooses its checks by
// expected.
struct PathCase {
    const char* relative;
    const char* expected; // relative to the root, or nullptr when the call fails
    const char* message;  // the failure message when expected is nullptr
};

TEST(ResolveProjectPath, AppliesTheRulesInOrder) {
    TempDir temp;
    auto root = temp / "project";
    fs::create_directories(root / "chapters");
    fs::create_directories(temp / "outside");
    testing::write_text(root / "chapters/intro.tex", "x");
    testing::write_text(root / "main.tex", "x");
    fs::create_directory_symlink(temp / "outside", root / "away");
    fs::create_directory_symlink(root / "chapters", root / "inner");
    fs::create_symlink(root / "main.tex", root / "alias.tex");
    fs::create_symlink(temp / "nowhere", root / "dangling");

    // Doubled slashes, a trailing slash and an inner "." are dropped, but a leading "." is
    // refused, and so is ".." even where the path would stay inside the project. Links are refused
    // wherever they point, including "inner", which leads to a folder of the same project.
    // "main.tex/child" resolves although main.tex is a file: that error is left to the operation
    // that uses the path.
    const PathCase cases[] = {
        {"chapters/intro.tex", "chapters/intro.tex", nullptr},
        {"chapters//intro.tex/", "chapters/intro.tex", nullptr},
        {"chapters/./intro.tex", "chapters/intro.tex", nullptr},
        {"", "", nullptr},
        {"new/folder/file.tex", "new/folder/file.tex", nullptr},
        {"main.tex/child", "main.tex/child", nullptr},
        {"C:/x.tex", nullptr, "Expected a project-relative path"},
        {"chapters\\intro.tex", nullptr, "Expected a project-relative path"},
        {"/etc/passwd", nullptr, "Expected a project-relative path"},
        {"//server/share", nullptr, "Expected a project-relative path"},
        {"./main.tex", nullptr, "Expected a project-relative path"},
        {".", nullptr, "Expected a project-relative path"},
        {"chapters/../main.tex", nullptr, "Expected a project-relative path"},
        {"..", nullptr, "Expected a project-relative path"},
        {"away", nullptr, "Symlink operations are not supported"},
        {"away/secret.txt", nullptr, "Symlink operations are not supported"},
        {"inner/intro.tex", nullptr, "Symlink operations are not supported"},
        {"alias.tex", nullptr, "Symlink operations are not supported"},
        {"dangling", nullptr, "Symlink operations are not supported"},
        {"dangling/x", nullptr, "Symlink operations are not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        auto resolved = resolve_project_path(root, c.relative);
        if (c.expected) {
            ASSERT_TRUE(resolved) << resolved.error();
            // root / "" would add a trailing slash, so the empty path is compared with root
            // itself.
            auto expected = std::string(c.expected).empty() ? root : root / c.expected;
            // The native strings are compared because fs::path equality goes by components and
            // would not notice a doubled slash.
            EXPECT_EQ(resolved->native(), expected.native());
        } else {
            ASSERT_FALSE(resolved);
            EXPECT_EQ(resolved.error(), c.message);
        }
    }
}

TEST(ResolveProjectPath, RefusesEmbeddedNul) {
    TempDir temp;
    // The length is given because the constructor would otherwise stop at the NUL and pass just
    // "a", which is a valid path.
    auto resolved = resolve_project_path(temp.path(), std::string("a\0b", 3));
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), "Expected a project-relative path");
}

TEST(ResolveProjectPath, ResolvesAgainstTheCanonicalRoot) {
    TempDir temp;
    fs::create_directories(temp / "real");
    fs::create_directory_symlink(temp / "real", temp / "link");
    // The root itself may be a link, unlike the parts below it; the answer is built on the folder
    // it leads to.
    auto resolved = resolve_project_path(temp / "link/", "a/b.tex");
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(*resolved, temp / "real/a/b.tex");
}

TEST(ResolveProjectPath, MissingRootGivesTheSystemText) {
    TempDir temp;
    auto resolved = resolve_project_path(temp / "gone", "main.tex");
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), "No such file or directory (os error 2)");
}

TEST(PathsRelativeTo, KeepsPathsUnderTheBase) {
    // Backslashes count as separators before the base is matched, so "doc\sub\b.tex" is under
    // "doc". Matching is by whole component, which leaves out "docs/x.tex", and the base itself
    // becomes an empty string. Input order is kept: seven paths go in and five come out.
    std::vector<fs::path> paths = {"doc/a.tex",  "doc\\sub\\b.tex", "doc/sub\\c.tex", "doc",
                                   "docs/x.tex", "other/y.tex",     "doc//./d.tex"};
    EXPECT_EQ(paths_relative_to(paths, "doc"),
              (std::vector<std::string>{"a.tex", "sub/b.tex", "sub/c.tex", "", "d.tex"}));
    // An empty base keeps every path and still turns backslashes into slashes.
    EXPECT_EQ(paths_relative_to({"a\\b.tex", "c.tex"}, ""),
              (std::vector<std::string>{"a/b.tex", "c.tex"}));
    EXPECT_EQ(paths_relative_to({std::string("doc/\xff.tex")}, "doc"),
              (std::vector<std::string>{"\xEF\xBF\xBD.tex"}));
}

} // namespace
} // namespace quillora

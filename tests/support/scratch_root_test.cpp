// The tests' scratch folders lie outside any git work tree and any temporary folder, where git
// itself would find no repository around them; a place inside a work tree is refused, saying why.
#include "tests/support/git_work_tree.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quillora {
namespace {

namespace fs = std::filesystem;

std::string scratch_place_quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// Runs git with `arguments` in `folder`; its output and error, then "(exit <status>)" on a failure.
std::string scratch_place_git(const fs::path& folder, const std::string& arguments) {
    return testing::shell_transcript("git -C " + scratch_place_quoted(folder) +
                                     " -c user.name=t -c user.email=t@example.com " + arguments +
                                     " 2>&1");
}

// The top of the work tree git finds from `folder`; none when git finds none.
std::optional<fs::path> scratch_place_git_top(const fs::path& folder) {
    auto text = scratch_place_git(folder, "rev-parse --show-toplevel");
    if (text.find("(exit ") != std::string::npos)
        return std::nullopt;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return fs::canonical(text);
}

// Sets an environment variable for the life of a test, then puts the old value back.
class ScratchPlaceVariable {
  public:
    ScratchPlaceVariable(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScratchPlaceVariable() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    ScratchPlaceVariable(const ScratchPlaceVariable&) = delete;
    ScratchPlaceVariable& operator=(const ScratchPlaceVariable&) = delete;

  private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(GitWorkTreeAround, FindsTheTopGitFinds) {
    testing::TempDir dir(testing::scratch_root());
    const auto repo = dir / "repo";
    fs::create_directories(repo / "a/b");
    fs::create_directories(dir / "plain/c");
    ASSERT_EQ(scratch_place_git(repo, "init -q"), "");
    ASSERT_EQ(scratch_place_git(repo, "commit -q --allow-empty -m first"), "");
    ASSERT_EQ(scratch_place_git(repo, "worktree add -q " + scratch_place_quoted(dir / "linked")),
              "");
    fs::create_directories(dir / "linked/d");
    fs::create_directories(repo / "nested/e");
    ASSERT_EQ(scratch_place_git(repo / "nested", "init -q"), "");
    fs::create_directory_symlink(repo / "a", dir / "link-into-repo");
    // The empty folder the agent's sandbox makes for a moment in a folder it lets the agent write.
    fs::create_directories(dir / "sandboxed/.git");
    fs::create_directories(dir / "sandboxed/f");
    struct Case {
        const char* name;
        fs::path path;
        fs::path asked; // where git is asked: the path, or the nearest folder of it that exists
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases = {
        {"a folder in no repository", dir / "plain/c", dir / "plain/c", std::nullopt},
        {"a repository's top", repo, repo, repo},
        {"a folder deep inside one", repo / "a/b", repo / "a/b", repo},
        {"a path not made yet inside one", repo / "a/missing/x", repo / "a", repo},
        {"a linked worktree, whose .git is a file", dir / "linked/d", dir / "linked/d",
         dir / "linked"},
        {"a repository inside another", repo / "nested/e", repo / "nested/e", repo / "nested"},
        {"a link into a repository", dir / "link-into-repo", dir / "link-into-repo", repo},
        {"a folder beside an empty .git folder", dir / "sandboxed/f", dir / "sandboxed/f",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::enclosing_git_work_tree(c.path), c.expected);
        EXPECT_EQ(scratch_place_git_top(c.asked), c.expected);
    }
}

TEST(ScratchRoot, ChoosesAPlaceOutsideWorkTreesAndTemporaryFolders) {
    testing::TempDir dir(testing::scratch_root());
    const auto repo = dir / "repo";
    fs::create_directories(repo);
    ASSERT_EQ(scratch_place_git(repo, "init -q"), "");
    testing::TempDir temporary;
    const auto cache = dir / "cache";
    const auto cache_scratch = cache / "quillora" / "test-scratch";
    struct Case {
        const char* name;
        fs::path beside_build;
        fs::path cache_home;
        std::optional<fs::path> expected_parent; // none: refused
        std::vector<std::string> said;           // what a refusal names
    };
    const std::vector<Case> cases = {
        {"a build in no repository",
         dir / "elsewhere/build/tests/scratch",
         cache,
         dir / "elsewhere/build/tests",
         {}},
        {"a build inside a work tree", repo / "build/test/tests/scratch", cache, cache_scratch, {}},
        {"a build in a temporary folder",
         temporary / "build/tests/scratch",
         cache,
         cache_scratch,
         {}},
        {"a build inside a work tree, the cache too",
         repo / "build/tests/scratch",
         repo / ".cache",
         std::nullopt,
         {"inside the git work tree " + repo.string(), "XDG_CACHE_HOME"}},
        {"a build inside a work tree, the cache in a temporary folder",
         repo / "build/tests/scratch",
         temporary / "cache",
         std::nullopt,
         {"the temporary folder", "XDG_CACHE_HOME"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = testing::scratch_root_for(c.beside_build, c.cache_home);
        if (!c.expected_parent) {
            ASSERT_FALSE(root) << *root;
            for (const auto& text : c.said)
                EXPECT_NE(root.error().find(text), std::string::npos) << root.error();
            continue;
        }
        ASSERT_TRUE(root) << root.error();
        EXPECT_EQ(root->parent_path(), *c.expected_parent);
        EXPECT_EQ(testing::enclosing_git_work_tree(*root), std::nullopt);
        // Git, asked from the folder once it exists, finds no repository either.
        fs::create_directories(*root);
        EXPECT_EQ(scratch_place_git_top(*root), std::nullopt);
    }
    // Two builds of one repository never share a folder; one build always gets the same.
    auto first = testing::scratch_root_for(repo / "build/test/tests/scratch", cache);
    auto again = testing::scratch_root_for(repo / "build/test/tests/scratch", cache);
    auto second = testing::scratch_root_for(repo / "build/other/tests/scratch", cache);
    ASSERT_TRUE(first && again && second);
    EXPECT_EQ(*first, *again);
    EXPECT_NE(*first, *second);
}

TEST(ScratchRoot, TheSuitesOwnLiesOutsideAnyWorkTreeAndTemporaryFolder) {
    const auto root = testing::scratch_root();
    fs::create_directories(root);
    EXPECT_EQ(scratch_place_git_top(root), std::nullopt);
    const auto canonical = fs::canonical(root);
    for (const fs::path& temporary :
         {fs::path("/tmp"), fs::path("/var/tmp"), fs::canonical(fs::temp_directory_path())}) {
        auto relative = canonical.lexically_relative(temporary);
        EXPECT_TRUE(relative.empty() || *relative.begin() == "..") << temporary;
    }
}

TEST(ScratchRoot, ATemporaryFolderInsideAWorkTreeIsRefused) {
    testing::TempDir dir(testing::scratch_root());
    const auto repo = dir / "repo";
    fs::create_directories(repo / "tmp");
    ASSERT_EQ(scratch_place_git(repo, "init -q"), "");
    ScratchPlaceVariable tmpdir("TMPDIR", (repo / "tmp").string());
    try {
        testing::TempDir refused;
        ADD_FAILURE() << "made " << refused.path();
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("inside the git work tree " + repo.string()),
                  std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(fs::is_empty(repo / "tmp"));
}

} // namespace
} // namespace quillora

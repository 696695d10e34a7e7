/*
 * Checks how document paths map into a repository and back, which file names count as generated,
 * when a repository is quiet enough to commit to, and how commit text is built. The table and
 * string tests need no repository. The two that do create one in a temporary folder and change its
 * state mostly through the git command line, so the library's answers are held against states git
 * produced. Refusals are compared by their exact text, so rewording a message breaks these tests.
 */
#include "core/history/commit_message.hpp"
#include "core/history/history_repository.hpp"
#include "core/history/repo_access.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

using testing::git;

TEST(HistoryPaths, DocumentRepoPathShapes) {
    struct Case {
        const char* path;
        const char* expected; // null: refused
    };
    // A dot or empty segment inside a path is dropped, so a/./b.tex and a//b.tex both give
    // papers/a/b.tex, but one at the start is refused. A ".." segment is refused in either place.
    const Case cases[] = {
        {"main.tex", "papers/main.tex"},
        {"a/./b.tex", "papers/a/b.tex"},
        {"a//b.tex", "papers/a/b.tex"},
        {"../x.tex", nullptr},
        {"./x.tex", nullptr},
        {"/x.tex", nullptr},
        // On Linux a backslash and a colon are bytes of a name, as git records them.
        {"C:/x.tex", "papers/C:/x.tex"},
        {"c:notes.tex", "papers/c:notes.tex"},
        {"a\\b", "papers/a\\b"},
        {"a/../b", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto joined = join_document_path("papers", c.path);
        // The fallback text turns an unexpected refusal into a readable mismatch instead of a read
        // of an empty result.
        if (c.expected)
            EXPECT_EQ(joined.value_or("<refused>"), c.expected) << c.path;
        else
            EXPECT_EQ(testing::error_of(joined), "Invalid document path") << c.path;
    }
}

TEST(HistoryPaths, GeneratedFiles) {
    struct Case {
        const char* path;
        bool generated;
    };
    // Position matters: .env counts at the start of a name (.env.local) but not as an ending
    // (notes.env), and a bare .aux is kept. A folder such as node_modules marks the files below it
    // even when it is not the top folder.
    const Case cases[] = {
        {"main.tex", false},       {"figures/plot.PDF", false}, {"main.pdf", true},
        {"main.synctex.gz", true}, {"out/main.run.xml", true},  {".env", true},
        {".env.local", true},      {"notes.env", false},        {"build/node_modules/x.js", true},
        {".codexorvel/x", true},   {"a.fdb_latexmk", true},     {".aux", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_generated_file(c.path), c.generated) << c.path;
}

TEST(HistoryPaths, PrefixOfProjectInEnclosingRepository) {
    testing::TempDir dir;
    testing::git_init(dir.path());
    std::filesystem::create_directories(dir / "papers" / "thesis");
    auto repo = open_history_repo(dir / "papers" / "thesis");
    ASSERT_TRUE(repo) << repo.error();
    EXPECT_EQ(document_prefix(repo->get(), dir / "papers" / "thesis").value_or("?"),
              "papers/thesis");
    // Paths outside the project are dropped without an error, and the prefix is stripped from the
    // rest.
    auto mapped = document_paths_from_repo(repo->get(), dir / "papers" / "thesis",
                                           {"README.md", "papers/thesis/a.tex", "other/x.tex"});
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, std::vector<std::string>{"a.tex"});
    // The same folder reached through a link must give the same prefix, so comparing path text
    // alone would not do.
    std::filesystem::create_directory_symlink(dir / "papers", dir / "link");
    EXPECT_EQ(document_prefix(repo->get(), dir / "link" / "thesis").value_or("?"), "papers/thesis");
}

// One repository moves through all the states, so the order counts: each blocking state but the
// last is cleared before the next is made, or the earlier reason could answer instead.
TEST(HistoryPaths, QuietRepositoryChecks) {
    testing::TempDir dir;
    testing::git_init(dir.path());
    auto repo = open_history_repo(dir.path());
    ASSERT_TRUE(repo);
    EXPECT_TRUE(check_repository_quiet(repo->get())) << "an unborn branch with nothing staged";
    testing::write_bytes(dir / "a.tex", "a");
    EXPECT_TRUE(check_repository_quiet(repo->get())) << "unstaged changes do not matter";
    git(dir.path(), {"add", "a.tex"});
    EXPECT_EQ(testing::error_of(check_repository_quiet(repo->get())),
              "History paused: commit or unstage externally staged changes first");
    git(dir.path(), {"commit", "-qm", "one"});
    EXPECT_TRUE(check_repository_quiet(repo->get()));
    git(dir.path(), {"checkout", "-q", "--detach"});
    EXPECT_EQ(testing::error_of(check_repository_quiet(repo->get())),
              "History paused: check out a branch before committing");
    git(dir.path(), {"checkout", "-q", "main"});
    // The file alone stands for a merge under way; no merge is run.
    testing::write_bytes(dir / ".git" / "MERGE_HEAD",
                         git(dir.path(), {"rev-parse", "HEAD"}).output);
    EXPECT_EQ(testing::error_of(check_repository_quiet(repo->get())),
              "History paused during a Git merge, rebase or other operation");
}

// The id must match up to the end of its line, with a carriage return allowed, so abc is not found
// in abcd.
TEST(HistoryPaths, OperationTrailer) {
    EXPECT_TRUE(has_operation_trailer("msg\n\nOrvel-Operation: abc", "abc"));
    EXPECT_TRUE(has_operation_trailer("msg\n\nOrvel-Operation: abc\r\n", "abc"));
    EXPECT_FALSE(has_operation_trailer("msg\n\nOrvel-Operation: abc extra", "abc"));
    EXPECT_FALSE(has_operation_trailer("Orvel-Operation: abcd", "abc"));
}

TEST(HistoryPaths, ExcludePatternEscaping) {
    EXPECT_EQ(escape_exclude_pattern("papers/My Thesis #2"), "papers/My\\ Thesis\\ \\#2");
    EXPECT_EQ(escape_exclude_pattern("a*b?[c]!"), "a\\*b\\?\\[c\\]\\!");
}

TEST(CommitMessages, SubjectsAndSummaries) {
    EXPECT_FALSE(proposal_commit_subject(" \n\t "));
    std::string text87(87, 'x');
    EXPECT_EQ(proposal_commit_subject(text87), "docs(agent): " + text87);
    // These 91 characters exceed the limit of 87, and the cut falls among the b's, so the text
    // goes back to the last space. Without a space, as below, 86 characters and the ellipsis fill
    // the 87.
    std::string long_words = std::string(80, 'a') + " bbbbbbbbbb";
    EXPECT_EQ(proposal_commit_subject(long_words),
              "docs(agent): " + std::string(80, 'a') + "\u2026");
    EXPECT_EQ(proposal_commit_subject(std::string(100, 'z')),
              "docs(agent): " + std::string(86, 'z') + "\u2026");
    EXPECT_EQ(compact_text("a  b\n c", 80), "a b c");
    EXPECT_EQ(compact_text("abcdef", 4), "abc\u2026");

    FileMap previous = {{"main.tex", testing::bytes_of("\\section{Results}\nSome text.\n")}};
    FilePatch changes = {
        {"main.tex", testing::bytes_of("\\section{Results}\nSome text.\nNew line.\n")}};
    EXPECT_EQ(compose_agent_commit(previous, changes),
              "docs(agent): extend Results: New line.\n\nmain.tex: extend (+1/-0 lines)\n"
              "Sections: Results\nAfter: New line.");
    // The subject names the first two files in path order and counts the rest as (+1 files); a
    // null entry is a removal. The old c.tex has two lines, one blank, hence -2, while the Before
    // excerpt skips the blank line and trims the other.
    FilePatch three = {
        {"a.png", Bytes{0, 1, 2}}, {"b.tex", testing::bytes_of("x\n")}, {"c.tex", std::nullopt}};
    FileMap old = {{"c.tex", testing::bytes_of("\n  gone line\n")}};
    auto message = compose_agent_commit(old, three);
    EXPECT_TRUE(message.starts_with("docs(agent): add asset a.png; add b.tex: x (+1 files)\n\n"))
        << message;
    EXPECT_NE(message.find("a.png: add asset (0 \u2192 3 bytes)"), std::string::npos);
    EXPECT_NE(message.find("c.tex: remove (+0/-2 lines)\nBefore: gone line"), std::string::npos)
        << message;
    EXPECT_EQ(compose_agent_commit(FileMap{}, {}), "docs(agent): \n\n");
    // The long title wins over the bracketed short one, and \sectionmark is not taken for a
    // section despite its beginning.
    EXPECT_EQ(find_section_title("\\section*[Short]{Long title}\n\\sectionmark{x}\n", 2),
              "Long title");
}

} // namespace
} // namespace quillora

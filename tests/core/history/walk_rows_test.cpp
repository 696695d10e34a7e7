// What the history's walk records of a project, against git: other repositories inside it,
// names with bytes Windows reserves, and git's ignore algorithm. The git command line is the
// oracle.
#include "core/history/history_repository.hpp"
#include "core/history/snapshots.hpp"
#include "core/projects/tree_scan.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

using testing::git;
using testing::write_bytes;

// Starts from a repository the user made and committed to, unlike a project whose history begins
// with its own first commit. The tests change the folder, take one snapshot and ask git what HEAD
// holds.
class WalkRows : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::git_init(project());
        write_bytes(project() / "main.tex", "one\n");
        git(project(), {"add", "-A"});
        git(project(), {"commit", "-qm", "user"});
        ASSERT_TRUE(prepare_history_repository(project(), FileMap{}));
    }
    std::filesystem::path project() const { return m_dir / "p"; }
    // Empty both when nothing had changed and when the snapshot failed; a failure also fails the
    // test here, so callers may read empty as "nothing recorded".
    std::optional<SnapshotInfo> snapshot() {
        auto made = snapshot_history(project(), "docs(history): rows");
        EXPECT_TRUE(made) << made.error();
        return made ? *made : std::nullopt;
    }
    // One line of mode, type, id and path, or an empty text when HEAD does not hold the path.
    std::string listed(const std::string& path) {
        return git(project(), {"ls-tree", "HEAD", "--", path}).output;
    }
    // A repository of its own at `folder` (below the project) with one commit; its git folder
    // apart, behind a ".git" file, when `apart`.
    std::string nested_repository(const std::string& folder, bool apart) {
        auto at = project() / folder;
        std::filesystem::create_directories(at);
        write_bytes(at / "s.tex", "nested\n");
        // The git folder goes beside the project, for "mod" to git-mod, so the walk meets just a
        // ".git" file and must know a repository by that as well.
        if (apart)
            git(at, {"init", "-q", "-b", "main", "--separate-git-dir",
                     (m_dir / ("git-" + folder)).string()});
        else
            git(at, {"init", "-q", "-b", "main"});
        git(at, {"add", "-A"});
        git(at, {"commit", "-qm", "nested"});
        auto head = git(at, {"rev-parse", "HEAD"}).output;
        return head.substr(0, head.find('\n'));
    }
    testing::TempDir m_dir;
};

TEST_F(WalkRows, AnotherRepositoryInsideIsLeftOutAndNamedASubmoduleKeptAsItIs) {
    nested_repository("embedded", false);
    nested_repository("apart", true);
    auto old_head = nested_repository("mod", true);
    // Adding a folder that is a repository records a link to its commit, mode 160000, instead of
    // its files. This makes "mod" a submodule, while the other two stay unknown to the project's
    // git.
    ASSERT_EQ(git(project(), {"add", "mod"}).exit_code, 0);
    ASSERT_EQ(git(project(), {"commit", "-qm", "user: submodule"}).exit_code, 0);
    // The submodule's own HEAD moves and its folder gets a new file: neither is this history's.
    write_bytes(project() / "mod" / "s.tex", "moved\n");
    write_bytes(project() / "mod" / "new.tex", "new\n");
    // Commits the tracked s.tex alone, so mod's HEAD moves past old_head while new.tex stays
    // untracked in it.
    git(project() / "mod", {"commit", "-qam", "moves"});
    write_bytes(project() / "main.tex", "two\n");
    snapshot();

    EXPECT_EQ(git(project(), {"show", "HEAD:main.tex"}).output, "two\n");
    // Still the commit the user added, not the one mod is at now.
    EXPECT_EQ(listed("mod"), "160000 commit " + old_head + "\tmod\n");
    for (const char* path : {"embedded", "apart", "mod/new.tex"})
        EXPECT_EQ(listed(path), "") << path;
    EXPECT_EQ(git(project(), {"ls-files", "-s", "mod"}).output.substr(0, 6), "160000");
    auto state = testing::stored_history_state(project());
    ASSERT_TRUE(state) << state.error();
    // Named in sorted order, not in the order they were made, and without the submodule, which is
    // recorded.
    EXPECT_EQ(state->warning.value_or(""),
              "Not recorded (another repository inside the project): apart, embedded");
    testing::expect_repository_sound(project());
}

TEST_F(WalkRows, NamesWithBackslashAndColonAreRecordedUnderTheirOwnPath) {
    // With a tracked "a" present, reading the backslash as a separator would turn "a\b" into a
    // file below "a".
    write_bytes(project() / "a", "a\n");
    git(project(), {"add", "a"});
    git(project(), {"commit", "-qm", "user: a"});
    // Each file holds its own name as text, so content stored under a wrong path shows. The others
    // look like a drive prefix or a command option.
    for (const char* name : {"a\\b", "a:b", "c:notes.tex", "-lead.tex"})
        write_bytes(project() / name, std::string(name) + "\n");
    snapshot();
    // git splits at the first colon, so "HEAD:a:b" asks for the path "a:b".
    for (const char* name : {"a", "a\\b", "a:b", "c:notes.tex", "-lead.tex"})
        EXPECT_EQ(git(project(), {"cat-file", "-p", std::string("HEAD:") + name}).output,
                  std::string(name) + "\n")
            << name;
    EXPECT_EQ(git(project(), {"status", "--porcelain"}).output, "");
    EXPECT_FALSE(snapshot()) << "nothing changed, nothing recorded";
    testing::expect_repository_sound(project());
}

TEST_F(WalkRows, IgnoreRulesFollowGit) {
    struct Rule {
        const char* file; // relative to the project; "info/exclude" names the repository's
        const char* text;
    };
    const Rule rules[] = {
        {"r1/.gitignore", "build/\n*.txt\n!keep.txt\n"},
        {"r2/.gitignore", "d*/\n!*/\n"},
        {"info/exclude", "/r3/[ab]\n!*.tex\n"},
        {"r4/.gitignore", "*\n!*.tex\n!.gitignore\n"},
        {"r5/.gitignore", "docs/\n!docs/keep.tex\n"},
    };
    // Each group also has a file the rules let through, such as r3/c/x.tex, so a walk that ignored
    // too much would fail as well.
    const char* files[] = {"r1/build/keep.txt", "r1/keep.txt",      "r1/x.txt",    "r2/d1/x.tex",
                           "r3/a/x.tex",        "r3/c/x.tex",       "r4/k.tex",    "r4/deep/k.tex",
                           "r4/k.bib",          "r5/docs/keep.tex", "r5/other.tex"};
    for (const auto& rule : rules) {
        std::string file = rule.file;
        write_bytes(file == "info/exclude" ? project() / ".git" / "info" / "exclude"
                                           : project() / file,
                    rule.text);
    }
    for (const char* file : files)
        write_bytes(project() / file, "x\n");
    snapshot();
    for (const char* file : files) {
        // Exit code 0 means ignored. Without --no-index git would not report files that are
        // tracked, and the snapshot has just made the recorded ones so.
        bool ignored_by_git =
            git(project(), {"check-ignore", "-q", "--no-index", file}).exit_code == 0;
        EXPECT_EQ(listed(file).empty(), ignored_by_git) << file;
    }
    testing::expect_repository_sound(project());
}

} // namespace
} // namespace quillora

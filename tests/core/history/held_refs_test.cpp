/*
 * Tests move_branch_in against real repositories: git builds the starting state, the function
 * moves a branch, and the result is read back both as raw bytes under .git and through git's own
 * commands. The fixture makes two commits and a fixed signature, then each test arranges HEAD, the
 * refs, a lock or the configuration before calling `move`. Log files are read before the call, so
 * that a test can require exactly one added line, or none. Refused moves are judged by their error
 * text and by the refs left as they were.
 */
#include "core/history/storage/held_refs.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;

// Reads in binary so that line ends compare byte for byte. A file that can't be opened gives "",
// so an absent log and an empty one look the same here.
std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Without a line break, find gives npos and the whole text comes back.
std::string line_of(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// A repository with two commits made by git: `first` (where main is) and `second` (no branch).
class HeldRefs : public ::testing::Test {
  protected:
    void SetUp() override {
        ensure_git_initialized();
        testing::git_init(project());
        testing::write_bytes(project() / "a.tex", "A.\n");
        ASSERT_EQ(git(project(), {"add", "a.tex"}).exit_code, 0);
        ASSERT_EQ(git(project(), {"commit", "-q", "-m", "one"}).exit_code, 0);
        first = line_of(git(project(), {"rev-parse", "HEAD"}).output);
        // commit-tree writes the commit object but moves no ref, so main stays at `first`. Both
        // commits share one tree, which is why the index still equals HEAD after main moves to
        // `second`.
        second = line_of(
            git(project(), {"commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "two"}).output);
        // The output also carries standard error, so a failed command would leave a message here
        // instead of 40 hex digits.
        ASSERT_EQ(second.size(), 40u);
        // The offset is in minutes: -90 is one and a half hours behind UTC, written as -0130 in
        // `log_line`.
        ASSERT_EQ(git_signature_new(&who, "User", "user@example.com", 1700000000, -90), 0);
    }
    // Runs even when SetUp stopped at a failed assertion; `who` is then still null, which
    // git_signature_free accepts.
    void TearDown() override { git_signature_free(who); }
    fs::path project() const { return m_dir / "project"; }
    fs::path dot_git() const { return project() / ".git"; }
    static git_oid id_of(const std::string& hex) {
        git_oid id;
        git_oid_fromstr(&id, hex.c_str());
        return id;
    }
    // `from` is the commit the branch must name now; nullopt means that the branch must not exist
    // yet. The repository is opened anew on each call, after the test has made its changes with
    // git.
    Status move(const std::string& name, const std::string& to,
                const std::optional<std::string>& from) {
        auto folder = Folder::open(dot_git(), Links::Follow);
        if (!folder)
            return failure(folder.error());
        git_repository* raw = nullptr;
        if (git_repository_open(&raw, project().c_str()) != 0)
            return failure("no repository");
        RepoHandle repo(raw);
        BranchMove branch_move{name, id_of(to), std::nullopt, who, "commit: two\n\nbody\n"};
        if (from)
            branch_move.from = id_of(*from);
        return move_branch_in(*folder, repo.get(), branch_move);
    }
    // A reflog entry is a single line, so the message given in `move` is flattened: its two inner
    // line breaks become two spaces and the final one is dropped.
    std::string log_line(const std::string& old_id, const std::string& new_id) const {
        return old_id + " " + new_id +
               " User <user@example.com> 1700000000 -0130\tcommit: two  body\n";
    }
    testing::TempDir m_dir;
    std::string first;
    std::string second;
    git_signature* who = nullptr;
};

TEST_F(HeldRefs, ALooseBranchMovesWithTheReflogsGitReads) {
    auto before_branch = text_of(dot_git() / "logs/refs/heads/main");
    auto before_head = text_of(dot_git() / "logs/HEAD");
    ASSERT_TRUE(move("refs/heads/main", second, first));
    EXPECT_EQ(text_of(dot_git() / "refs/heads/main"), second + "\n");
    EXPECT_EQ(text_of(dot_git() / "logs/refs/heads/main"), before_branch + log_line(first, second));
    // HEAD points at main by name, so the same move is logged for HEAD too.
    EXPECT_EQ(text_of(dot_git() / "logs/HEAD"), before_head + log_line(first, second));
    EXPECT_FALSE(fs::exists(dot_git() / "refs/heads/main.lock"));
    testing::expect_repository_sound(project());
    auto reflog = git(project(), {"log", "-g", "--format=%H %gs", "main"});
    EXPECT_EQ(reflog.exit_code, 0) << reflog.output;
    EXPECT_EQ(reflog.output, second + " commit: two  body\n" + first + " commit (initial): one\n");
    auto head_log = git(project(), {"log", "-g", "--format=%H %gs", "HEAD"});
    EXPECT_EQ(head_log.output, reflog.output);
}

TEST_F(HeldRefs, ABranchOnlyInThePackedListMoves) {
    // Packing also removes the loose file, so the branch's current commit can be found only in
    // packed-refs.
    ASSERT_EQ(git(project(), {"pack-refs", "--all"}).exit_code, 0);
    ASSERT_FALSE(fs::exists(dot_git() / "refs/heads/main"));
    ASSERT_TRUE(move("refs/heads/main", second, first));
    EXPECT_EQ(line_of(git(project(), {"rev-parse", "main"}).output), second);
    testing::expect_repository_sound(project());
    // A stale value in the packed list is refused all the same.
    auto refused = move("refs/heads/main", first, first);
    EXPECT_NE(testing::error_of(refused).find("does not name the commit"), std::string::npos)
        << testing::error_of(refused);
    EXPECT_EQ(line_of(git(project(), {"rev-parse", "main"}).output), second);
}

TEST_F(HeldRefs, AnUnbornBranchInASubfolderIsMadeWithItsFirstReflogLine) {
    // HEAD now names a branch with no commit, and the slash in its name calls for a folder `a`
    // under both refs/heads and logs/refs/heads.
    ASSERT_EQ(git(project(), {"symbolic-ref", "HEAD", "refs/heads/a/b"}).exit_code, 0);
    ASSERT_TRUE(move("refs/heads/a/b", second, std::nullopt));
    // Git writes forty zeros as the old id when a ref had no earlier value.
    std::string zero(40, '0');
    EXPECT_EQ(text_of(dot_git() / "refs/heads/a/b"), second + "\n");
    EXPECT_EQ(text_of(dot_git() / "logs/refs/heads/a/b"), log_line(zero, second));
    // Only the end is compared, since this log already holds the entry of the commit made on main.
    EXPECT_TRUE(text_of(dot_git() / "logs/HEAD").ends_with(log_line(zero, second)));
    EXPECT_EQ(line_of(git(project(), {"rev-parse", "HEAD"}).output), second);
    auto reflog = git(project(), {"log", "-g", "--format=%H %gs", "a/b"});
    EXPECT_EQ(reflog.output, second + " commit: two  body\n");
    testing::expect_repository_sound(project());
    // The branch exists now: a first commit is refused.
    auto again = move("refs/heads/a/b", first, std::nullopt);
    EXPECT_NE(testing::error_of(again).find("exists already"), std::string::npos);
}

TEST_F(HeldRefs, ADetachedHeadGetsNoReflogLine) {
    ASSERT_EQ(git(project(), {"checkout", "-q", "--detach"}).exit_code, 0);
    // Read after the checkout, which may itself add a line to HEAD's log.
    auto head_before = text_of(dot_git() / "logs/HEAD");
    ASSERT_TRUE(move("refs/heads/main", second, first));
    EXPECT_EQ(text_of(dot_git() / "logs/HEAD"), head_before);
    EXPECT_EQ(line_of(git(project(), {"rev-parse", "HEAD"}).output), first);
    testing::expect_repository_sound(project());
}

TEST_F(HeldRefs, ABranchMovedMeanwhileIsRefusedAndTheLockGoes) {
    // A user's commit moved main from the commit the step built on.
    testing::write_bytes(project() / "b.tex", "B.\n");
    ASSERT_EQ(git(project(), {"add", "b.tex"}).exit_code, 0);
    ASSERT_EQ(git(project(), {"commit", "-q", "-m", "user"}).exit_code, 0);
    auto user = line_of(git(project(), {"rev-parse", "HEAD"}).output);
    auto log_before = text_of(dot_git() / "logs/refs/heads/main");
    auto refused = move("refs/heads/main", second, first);
    EXPECT_EQ(testing::error_of(refused),
              "refs/heads/main: the branch does not name the commit the step built on");
    EXPECT_EQ(line_of(git(project(), {"rev-parse", "main"}).output), user);
    EXPECT_EQ(text_of(dot_git() / "logs/refs/heads/main"), log_before);
    EXPECT_FALSE(fs::exists(dot_git() / "refs/heads/main.lock"));
}

TEST_F(HeldRefs, AnotherProgramsLockIsNeverTakenNorRemoved) {
    // The lock exists before the call, so creating it fails with error 17 (EEXIST), and the
    // failing path must leave a file it did not create.
    testing::write_bytes(dot_git() / "refs/heads/main.lock", "");
    auto refused = move("refs/heads/main", second, first);
    EXPECT_EQ(testing::error_of(refused), "refs/heads/main.lock: File exists (os error 17)");
    EXPECT_TRUE(fs::exists(dot_git() / "refs/heads/main.lock"));
    EXPECT_EQ(line_of(git(project(), {"rev-parse", "main"}).output), first);
}

TEST_F(HeldRefs, NoReflogWhenTheConfigurationSaysNone) {
    // Set after the first commit, so main's log already exists: the setting must stop lines being
    // added to it, not just a new log being made.
    ASSERT_EQ(git(project(), {"config", "core.logAllRefUpdates", "false"}).exit_code, 0);
    auto before = text_of(dot_git() / "logs/refs/heads/main");
    ASSERT_TRUE(move("refs/heads/main", second, first));
    EXPECT_EQ(text_of(dot_git() / "logs/refs/heads/main"), before);
    testing::expect_repository_sound(project());
}

} // namespace
} // namespace quillora

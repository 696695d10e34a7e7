// A repository is made aside and put in place whole: a kill while it is made leaves no ".git" or
// a whole one, and the next preparation finishes the ".gitignore" block and removes the aside.
#include "core/history/history_repository.hpp"
#include "core/history/project_access.hpp"
#include "core/history/storage/repository_creation.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/hash.hpp"
#include "platform/runtime/memory_account.hpp"
#include "platform/uuid.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::write_bytes;

std::size_t blocks_in(const fs::path& project) {
    auto text = testing::read_text(project / ".gitignore");
    std::size_t count = 0;
    for (auto at = text.find("# codex-orvel"); at != std::string::npos;
         at = text.find("# codex-orvel", at + 1))
        ++count;
    return count;
}

// The entries of the project whose names begin like a creation's aside folder.
std::size_t asides_in(const fs::path& project) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(project))
        count += entry.path().filename().string().starts_with(".quillora-init-");
    return count;
}

void expect_prepared(const fs::path& project) {
    auto prepared = prepare_history_repository(project, *scan_workspace_files(project));
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(blocks_in(project), 1u);
    EXPECT_EQ(asides_in(project), 0u);
    EXPECT_FALSE(fs::exists(project / ".git" / k_gitignore_note));
    EXPECT_EQ(git(project, {"show", "HEAD:main.tex"}).output, "v1\n");
    testing::expect_repository_sound(project);
    EXPECT_EQ(git(project, {"status", "--porcelain"}).output, "");
}

int prepare_killed_at(const fs::path& project, HistoryInitStep stop_at) {
    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        set_history_init_hook([stop_at](HistoryInitStep step) {
            if (step == stop_at)
                ::_exit(42);
        });
        auto result = prepare_history_repository(project, *scan_workspace_files(project));
        ::_exit(result ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RepositoryCreation, AKillLeavesNoGitOrAWholeOneAndTheRetryFinishes) {
    for (auto step : {HistoryInitStep::ProjectOpened, HistoryInitStep::RepositoryCreated}) {
        SCOPED_TRACE(static_cast<int>(step));
        testing::TempDir dir;
        auto project = dir / "p";
        write_bytes(project / "main.tex", "v1\n");
        write_bytes(project / ".gitignore", "own\n");
        ASSERT_EQ(prepare_killed_at(project, step), 42);
        if (step == HistoryInitStep::ProjectOpened)
            EXPECT_FALSE(fs::exists(project / ".git"));
        else
            EXPECT_EQ(git(project, {"rev-parse", "--git-dir"}).exit_code, 0);
        EXPECT_EQ(blocks_in(project), 0u);
        expect_prepared(project);
        EXPECT_TRUE(testing::read_text(project / ".gitignore").starts_with("own\n"));
    }
}

TEST(RepositoryCreation, AHalfMadeAsideIsRemovedAndTheRepositoryMade) {
    testing::TempDir dir;
    auto project = dir / "p";
    write_bytes(project / "main.tex", "v1\n");
    auto aside = project / (".quillora-init-" + new_uuid_v4());
    write_bytes(aside / ".git" / "HEAD", "ref: refs/heads/master\n");
    write_bytes(aside / ".git" / "config.lock", "");
    // libgit2's probe of what the file system can do, as a kill while it is made leaves it.
    write_bytes(aside / "_git2_0123456789abcdef", "");
    // Its second form: a link of that name, to "testing".
    fs::create_symlink("testing", aside / "_git2_fedcba9876543210");
    expect_prepared(project);
    EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));
}

TEST(RepositoryCreation, AnAsideOfAnotherShapeOrInUseStays) {
    enum class Kind { UserFile, ProbeLikeFile, Held, OtherName };
    for (auto kind : {Kind::UserFile, Kind::ProbeLikeFile, Kind::Held, Kind::OtherName}) {
        SCOPED_TRACE(static_cast<int>(kind));
        testing::TempDir dir;
        auto project = dir / "p";
        write_bytes(project / "main.tex", "v1\n");
        auto aside = project / (kind == Kind::OtherName ? std::string(".quillora-init-mine")
                                                        : ".quillora-init-" + new_uuid_v4());
        fs::create_directories(aside / ".git");
        if (kind == Kind::UserFile)
            write_bytes(aside / "notes.txt", "mine\n");
        if (kind == Kind::ProbeLikeFile)
            write_bytes(aside / "_git2_notes", "mine\n");
        std::optional<FileLock> held;
        if (kind == Kind::Held)
            held.emplace(std::move(**FileLock::try_acquire(aside)));
        auto prepared = prepare_history_repository(project, *scan_workspace_files(project));
        ASSERT_TRUE(prepared) << prepared.error();
        EXPECT_TRUE(fs::exists(aside / ".git"));
    }
}

TEST(RepositoryCreation, TheBlockIsAppendedOnlyToTheTextNoted) {
    for (bool appended : {false, true}) {
        SCOPED_TRACE(appended);
        testing::TempDir dir;
        auto project = dir / "p";
        write_bytes(project / "main.tex", "v1\n");
        ASSERT_EQ(git(project, {"init", "-q"}).exit_code, 0);
        // The note of a creation cut before (or just after) the block was written.
        write_bytes(project / ".gitignore",
                    appended ? std::string("own\n") + k_gitignore_block : "own\n");
        write_bytes(project / ".git" / k_gitignore_note, sha1_hex(std::string("own\n")));
        expect_prepared(project);
    }
}

// The project's ".gitignore" is read within the bound of a rules file, counted while it is read:
// one within it gets the block and is recorded; one past it is refused before a byte is read,
// naming it, and one the block would take past it is refused too; each stays as it was (a
// repository made stays, and a preparation after the file is mended goes on), as does one that a
// repository without a first version finds.
TEST(RepositoryCreation, AGitignorePastTheBoundOfARulesFileIsRefusedUnreadAndUnchanged) {
    constexpr std::size_t k_bound = std::size_t(8) << 20;
    enum class Repository { Made, Own };
    const std::string past = " is larger than 8388608 bytes, the bound of a configuration or "
                             "rules file";
    const std::string past_with_block = " would be larger than 8388608 bytes, the bound of a "
                                        "configuration or rules file, with the ignore block "
                                        "appended";
    struct Case {
        const char* name;
        std::size_t size;
        Repository repository;
        const std::string* refusal; // after the file's path; none: prepared
    };
    const Case cases[] = {
        {"1 MiB, a repository made", std::size_t(1) << 20, Repository::Made, nullptr},
        {"one byte past 8 MiB, a repository made", k_bound + 1, Repository::Made, &past},
        {"one byte past 8 MiB, its own repository", k_bound + 1, Repository::Own, &past},
        {"8 MiB, which the block would take past the bound", k_bound, Repository::Made,
         &past_with_block},
    };
    MemoryAccount& account = MemoryAccount::process();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        auto project = dir / "p";
        write_bytes(project / "main.tex", "v1\n");
        if (c.repository == Repository::Own) {
            ASSERT_EQ(git(project, {"init", "-q"}).exit_code, 0);
        }
        std::string rules;
        while (rules.size() < c.size)
            rules += "# rule\n";
        rules.resize(c.size, '#');
        write_bytes(project / ".gitignore", rules);
        auto files = *scan_workspace_files(project);
        files.erase(".gitignore");
        const std::size_t before = account.counted();
        account.restart_peak();
        auto prepared = prepare_history_repository(project, files);
        EXPECT_EQ(account.counted(), before);
        if (!c.refusal) {
            ASSERT_TRUE(prepared) << prepared.error();
            // Counted while it was read.
            EXPECT_GE(account.peak(), before + c.size);
            // Compared by their hashes: a failure's diff of megabytes of lines is no help.
            const auto extended = sha1_hex(rules + k_gitignore_block);
            EXPECT_EQ(sha1_hex(testing::read_text(project / ".gitignore")), extended);
            EXPECT_EQ(sha1_hex(git(project, {"show", "HEAD:.gitignore"}).output), extended);
            continue;
        }
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error(), (project / ".gitignore").string() + *c.refusal);
        EXPECT_EQ(sha1_hex(testing::read_text(project / ".gitignore")), sha1_hex(rules));
        EXPECT_NE(git(project, {"rev-parse", "-q", "--verify", "HEAD"}).exit_code, 0);
        // Mended, the next preparation finds the repository and makes the first version.
        write_bytes(project / ".gitignore", "own\n");
        auto again = prepare_history_repository(project, files);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(git(project, {"show", "HEAD:main.tex"}).output, "v1\n");
    }
}

} // namespace
} // namespace quillora

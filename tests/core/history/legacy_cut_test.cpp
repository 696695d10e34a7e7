// An older layout's history moved to ".git" by a preparation that a kill cut right after the move:
// the next preparation finishes the migration (the legacy configuration's entries go, the legacy
// exclusions are copied), ending as one that was never cut. Only the migration's own note says
// so: a user's repository with the same configuration is left as it is.
#include "core/history/history_repository.hpp"
#include "core/history/legacy_migration.hpp"
#include "core/history/project_access.hpp"
#include "core/projects/tree_scan.hpp"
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

Status prepare_history(const fs::path& project) {
    auto files = scan_workspace_files(project);
    if (!files)
        return failure(files.error());
    return prepare_history_repository(project, std::move(*files));
}

// A legacy layout with its exclusions.
void make_legacy(const fs::path& project) {
    testing::make_legacy_history(project);
    write_bytes(project / ".codexorvel/history-exclude", "legacy-exclude\n");
}

// What a migration leaves that a user sees of the repository: its configuration's entries and
// its exclusions.
std::string repository_view(const fs::path& project) {
    auto config = git(project, {"config", "--local", "--list"}).output;
    return config + "--\n" + testing::read_text(project / ".git/info/exclude");
}

TEST(LegacyCut, AMigrationKilledAfterItsMoveIsFinishedByTheNextPreparation) {
    testing::TempDir dir;
    auto whole = dir / "whole";
    make_legacy(whole);
    ASSERT_TRUE(prepare_history(whole));
    auto expected = repository_view(whole);
    ASSERT_EQ(expected.find("excludesfile"), std::string::npos) << expected;
    ASSERT_NE(expected.find("legacy-exclude\n"), std::string::npos) << expected;
    ASSERT_NE(expected.find("/.codexorvel/"), std::string::npos) << expected;

    auto cut = dir / "cut";
    make_legacy(cut);
    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        set_history_init_hook([](HistoryInitStep step) {
            if (step == HistoryInitStep::LegacyMoved)
                ::_exit(42);
        });
        auto prepared = prepare_history(cut);
        ::_exit(prepared ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    ASSERT_TRUE(fs::is_directory(cut / ".git"));
    ASSERT_EQ(git(cut, {"config", "core.excludesfile"}).exit_code, 0) << "the kill left it";
    ASSERT_TRUE(fs::exists(cut / ".git" / k_migration_note));

    auto again = prepare_history(cut);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(repository_view(cut), expected);
    EXPECT_FALSE(fs::exists(cut / ".git" / k_migration_note));
    EXPECT_EQ(git(cut, {"log", "--format=%s"}).output, git(whole, {"log", "--format=%s"}).output);
    testing::expect_repository_sound(cut);
}

// A repository whose configuration names an exclusions file, beside legacy exclusions: without
// the migration's note (or with a note of another text) nothing of it is the migration's, and the
// preparation keeps the configuration and the exclusions.
TEST(LegacyCut, AUsersOwnConfigurationIsKept) {
    const std::pair<const char*, const char*> notes[] = {
        {"no note", nullptr},
        {"a note of another text", "mine\n"},
    };
    for (const auto& [name, note] : notes) {
        SCOPED_TRACE(name);
        testing::TempDir dir;
        auto project = dir / "p";
        write_bytes(project / "main.tex", "main\n");
        testing::git_init(project);
        ASSERT_EQ(git(project, {"config", "core.excludesfile", "/mine"}).exit_code, 0);
        write_bytes(project / ".git/info/exclude", "mine\n");
        write_bytes(project / ".codexorvel/history-exclude", "legacy-exclude\n");
        if (note)
            write_bytes(project / ".git" / k_migration_note, note);
        ASSERT_TRUE(prepare_history(project));
        EXPECT_EQ(git(project, {"config", "core.excludesfile"}).output, "/mine\n");
        auto exclude = testing::read_text(project / ".git/info/exclude");
        EXPECT_TRUE(exclude.starts_with("mine\n")) << exclude;
        EXPECT_EQ(exclude.find("legacy-exclude"), std::string::npos) << exclude;
        EXPECT_EQ(fs::exists(project / ".git" / k_migration_note), note != nullptr);
    }
}

} // namespace
} // namespace quillora

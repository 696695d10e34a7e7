// An older layout's history whose exclusions cannot be copied (the file is a link, a dangling
// link or a folder) is still moved: the history goes on
// without those exclusions, the warning names the file and why, and no later preparation fails
// on it. A configuration a git holds locked keeps the migration's note until its entries are
// removed.
#include "core/history/history_repository.hpp"
#include "core/history/legacy_migration.hpp"
#include "core/history/project_access.hpp"
#include "core/projects/tree_scan.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::write_bytes;

// The preparation "history_init" makes, the project scanned once its lock is held.
Status prepare(const fs::path& project) {
    return prepare_history_repository(project, [&] { return scan_workspace_files(project); });
}

enum class Layout { Codex, Claude };

// A legacy history of `layout` in `project`.
void make_layout(const fs::path& project, Layout layout) {
    if (layout == Layout::Codex) {
        testing::make_legacy_history(project);
        return;
    }
    auto legacy = project / ".claudeorvel" / "history.git";
    testing::git_init(legacy);
    write_bytes(legacy / "a.tex", "old\n");
    git(legacy, {"add", "a.tex"});
    git(legacy, {"commit", "-qm", "legacy"});
    git(legacy, {"config", "core.excludesfile", "/x"});
    write_bytes(project / "a.tex", "old\n");
}

struct Case {
    const char* name;
    Layout layout;
    const char* file; // the exclusion file named by the warning, relative to the project
    // Puts what cannot be copied at the project's exclusion files; `outside` holds a file
    // "secret" whose text must never reach the project's exclusions.
    void (*put)(const fs::path& project, const fs::path& outside);
    const char* why; // a part of the warning's reason
};

const Case k_cases[] = {
    {"a link to a file outside", Layout::Codex, ".codexorvel/history-exclude",
     [](const fs::path& project, const fs::path& outside) {
         fs::create_symlink(outside / "secret", project / ".codexorvel/history-exclude");
     },
     "Symlink operations are not supported"},
    {"a dangling link", Layout::Codex, ".codexorvel/history-exclude",
     [](const fs::path& project, const fs::path& outside) {
         fs::create_symlink(outside / "missing", project / ".codexorvel/history-exclude");
     },
     "Symlink operations are not supported"},
    {"a folder", Layout::Codex, ".codexorvel/history-exclude",
     [](const fs::path& project, const fs::path&) {
         fs::create_directories(project / ".codexorvel/history-exclude");
     },
     ""},
    {"the older layout's link to a file outside", Layout::Claude, ".claudeorvel/history-exclude",
     [](const fs::path& project, const fs::path& outside) {
         fs::create_symlink(outside / "secret", project / ".claudeorvel/history-exclude");
     },
     "Symlink operations are not supported"},
};

TEST(LegacyExclusions, ExclusionsThatCannotBeCopiedAreNamedAndTheHistoryGoesOn) {
    for (const auto& c : k_cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        auto project = dir / "p";
        auto outside = dir / "outside";
        write_bytes(outside / "secret", "secret\n");
        make_layout(project, c.layout);
        c.put(project, outside);
        auto outside_before = testing::tree_snapshot(outside);

        auto prepared = prepare(project);
        ASSERT_TRUE(prepared) << prepared.error();
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(project / ".git")));
        EXPECT_NE(git(project, {"log", "--format=%s"}).output.find("legacy"), std::string::npos);
        EXPECT_NE(git(project, {"config", "core.excludesfile"}).exit_code, 0);
        EXPECT_FALSE(fs::exists(project / ".git" / k_migration_note));
        auto exclude = testing::read_text(project / ".git/info/exclude");
        EXPECT_EQ(exclude.find("secret"), std::string::npos) << exclude;
        EXPECT_NE(exclude.find("/.codexorvel/"), std::string::npos) << exclude;
        EXPECT_EQ(testing::tree_snapshot(outside), outside_before);

        auto state = testing::stored_history_state(project);
        ASSERT_TRUE(state) << state.error();
        ASSERT_TRUE(state->warning);
        EXPECT_NE(state->warning->find((project / c.file).string()), std::string::npos)
            << *state->warning;
        EXPECT_NE(state->warning->find("exclusions were not copied"), std::string::npos)
            << *state->warning;
        EXPECT_NE(state->warning->find(c.why), std::string::npos) << *state->warning;

        // Every later preparation goes on as with a history that never had those exclusions.
        auto again = prepare(project);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(testing::tree_snapshot(outside), outside_before);
        testing::expect_repository_sound(project);
    }
}

// A preparation cut once the migration is done but before its warning is told: the next one still
// tells it, and only then the note goes.
TEST(LegacyExclusions, AWarningNotYetToldWhenTheInitIsCutIsToldByTheNext) {
    for (auto step : {HistoryInitStep::LegacyMoved, HistoryInitStep::ExclusionsWritten}) {
        SCOPED_TRACE(static_cast<int>(step));
        testing::TempDir dir;
        auto project = dir / "p";
        auto outside = dir / "outside";
        write_bytes(outside / "secret", "secret\n");
        make_layout(project, Layout::Codex);
        fs::create_symlink(outside / "secret", project / ".codexorvel/history-exclude");
        pid_t pid = testing::fork_when_threads_sleep();
        if (pid == 0) {
            set_history_init_hook([step](HistoryInitStep reached) {
                if (reached == step)
                    ::_exit(42);
            });
            ::_exit(prepare(project) ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);

        auto again = prepare(project);
        ASSERT_TRUE(again) << again.error();
        EXPECT_FALSE(fs::exists(project / ".git" / k_migration_note));
        EXPECT_NE(git(project, {"config", "core.excludesfile"}).exit_code, 0);
        auto exclude = testing::read_text(project / ".git/info/exclude");
        EXPECT_EQ(exclude.find("secret"), std::string::npos) << exclude;
        auto state = testing::stored_history_state(project);
        ASSERT_TRUE(state) << state.error();
        ASSERT_TRUE(state->warning);
        EXPECT_NE(state->warning->find((project / ".codexorvel/history-exclude").string()),
                  std::string::npos)
            << *state->warning;
        testing::expect_repository_sound(project);
    }
}

// A legacy configuration that a git holds locked while the history is moved: the preparation
// goes on, its entries stay as they are and so does the note (now for the configuration alone);
// once the lock is gone, the next preparation removes them and only then the note.
TEST(LegacyExclusions, TheNoteStaysUntilTheConfigurationIsChanged) {
    testing::TempDir dir;
    auto project = dir / "p";
    auto legacy = testing::make_legacy_history(project);
    write_bytes(project / ".codexorvel/history-exclude", "legacy-exclude\n");
    write_bytes(legacy / ".git/config.lock", "a live git's\n");

    auto prepared = prepare(project);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(git(project, {"config", "core.excludesfile"}).output, "/x\n");
    EXPECT_EQ(testing::read_text(project / ".git" / k_migration_note),
              k_migration_config_note_text);
    EXPECT_EQ(testing::read_text(project / ".git/config.lock"), "a live git's\n");
    EXPECT_TRUE(testing::read_text(project / ".git/info/exclude").starts_with("legacy-exclude\n"));
    // A later preparation while the lock stays changes nothing more, and the exclusions, once
    // copied, are the user's to edit: never copied over again.
    ASSERT_TRUE(prepare(project));
    EXPECT_EQ(git(project, {"config", "core.excludesfile"}).output, "/x\n");
    write_bytes(project / ".git/info/exclude", "mine\n");

    fs::remove(project / ".git/config.lock");
    auto again = prepare(project);
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(git(project, {"config", "core.excludesfile"}).exit_code, 0);
    EXPECT_FALSE(fs::exists(project / ".git" / k_migration_note));
    auto exclude = testing::read_text(project / ".git/info/exclude");
    EXPECT_TRUE(exclude.starts_with("mine\n")) << exclude;
    EXPECT_EQ(exclude.find("legacy-exclude"), std::string::npos) << exclude;
    EXPECT_NE(exclude.find("/.codexorvel/"), std::string::npos) << exclude;
    auto state = testing::stored_history_state(project);
    ASSERT_TRUE(state) << state.error();
    EXPECT_FALSE(state->warning);
    testing::expect_repository_sound(project);
}

} // namespace
} // namespace quillora

// The history's preparation (a new repository, or an older layout moved to ".git") writes the
// repository's configuration, ".git/info/exclude" and ".gitignore" only through the folders it
// holds open: `.git`, `.git/info` or the exclusion file swapped for a link (or a second name) of
// another repository's at each of its steps never changes that repository, and the answer says
// what happened.
#include "core/history/history_repository.hpp"
#include "core/history/project_access.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/fs/file_io.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::write_bytes;

// What is put in the project's way, and how.
enum class Put {
    GitLink,       // `.git` renamed away, a link to the other repository's `.git` in its place
    InfoLink,      // `.git/info` likewise, a link to the other's `info`
    ExcludeLink,   // `.git/info/exclude` replaced by a link to the other's
    ExcludeSecond, // `.git/info/exclude` replaced by a second name (hard link) of the other's
    ProjectLink,   // the project folder renamed away, a link to the other's work folder there
};

// A project beside another repository whose files must never change.
class InitFixture {
  public:
    InitFixture() {
        write_bytes(project() / "main.tex", "main\n");
        testing::git_init(other());
        write_bytes(other() / "theirs.tex", "theirs\n");
        git(other(), {"add", "theirs.tex"});
        git(other(), {"commit", "-qm", "theirs"});
        // What a configuration edit or an exclusion write would change if it went there.
        git(other(), {"config", "core.excludesfile", "/theirs"});
        git(other(), {"config", "core.worktree", other().string()});
        write_bytes(other() / ".git/info/exclude", "theirs\n");
    }

    fs::path project() const { return m_dir / "p"; }
    fs::path other() const { return m_dir / "other"; }

    // Puts `what` in place; undo() takes it back.
    void put(Put what) {
        auto git_folder = project() / ".git";
        switch (what) {
        case Put::GitLink:
            swap(git_folder, other() / ".git");
            return;
        case Put::InfoLink:
            swap(git_folder / "info", other() / ".git/info");
            return;
        case Put::ExcludeLink:
            fs::remove(git_folder / "info/exclude");
            fs::create_symlink(other() / ".git/info/exclude", git_folder / "info/exclude");
            m_made = git_folder / "info/exclude";
            return;
        case Put::ExcludeSecond:
            fs::remove(git_folder / "info/exclude");
            fs::create_hard_link(other() / ".git/info/exclude", git_folder / "info/exclude");
            m_made = git_folder / "info/exclude";
            return;
        case Put::ProjectLink:
            swap(project(), other());
            return;
        }
    }
    void undo() {
        // What stands at the exclusion file's name by then (the entry put, or the file that
        // replaced it) goes: the next preparation writes it afresh.
        if (m_made)
            fs::remove(*m_made);
        m_made.reset();
        if (!m_swapped)
            return;
        fs::remove(m_swapped->first);
        fs::rename(m_swapped->second, m_swapped->first);
        m_swapped.reset();
    }

  private:
    void swap(const fs::path& at, const fs::path& target) {
        auto away = at.string() + ".away";
        fs::rename(at, away);
        fs::create_directory_symlink(target, at);
        m_swapped.emplace(at, away);
    }

    testing::TempDir m_dir;
    std::optional<std::pair<fs::path, fs::path>> m_swapped;
    std::optional<fs::path> m_made;
};

Status prepare(const fs::path& project) {
    return prepare_history_repository(project, [&] { return scan_workspace_files(project); });
}

enum class Answer { Ok, Fails, Either };

struct Case {
    const char* name;
    Put put;
    HistoryInitStep at;
    Answer answer;
    const char* says = ""; // a part of a failure's text
};

// Runs one case: `at` may be a step of a creation or of a legacy migration.
void run_case(const Case& c, bool legacy) {
    SCOPED_TRACE(std::string(c.name) + (legacy ? " (legacy)" : ""));
    InitFixture fixture;
    if (legacy) {
        testing::make_legacy_history(fixture.project());
        write_bytes(fixture.project() / ".codexorvel/history-exclude", "legacy-exclude\n");
    }
    auto other_before = testing::tree_snapshot(fixture.other());
    bool done = false;
    set_history_init_hook([&](HistoryInitStep step) {
        if (!done && step == c.at) {
            done = true;
            fixture.put(c.put);
        }
    });
    auto prepared = prepare(fixture.project());
    set_history_init_hook({});
    EXPECT_TRUE(done);
    auto answer = testing::error_of(prepared);
    if (c.answer == Answer::Ok) {
        EXPECT_EQ(answer, "");
    }
    if (c.answer == Answer::Fails) {
        EXPECT_NE(answer, "");
        EXPECT_NE(answer.find(c.says), std::string::npos) << answer;
    }
    EXPECT_EQ(testing::tree_snapshot(fixture.other()), other_before);
    fixture.undo();
    // Taken back, the next preparation makes the project's history whole.
    auto again = prepare(fixture.project());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(testing::tree_snapshot(fixture.other()), other_before);
    auto exclude = read_file_text(fixture.project() / ".git/info/exclude");
    ASSERT_TRUE(exclude) << exclude.error();
    EXPECT_NE(exclude->find("/.codexorvel/"), std::string::npos) << *exclude;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fixture.project() / ".git/info/exclude")));
    EXPECT_EQ(git(fixture.project(), {"rev-list", "--count", "HEAD"}).output, "1\n");
    // A migration that answered ok took the legacy configuration's entries away.
    if (legacy && answer.empty()) {
        EXPECT_NE(git(fixture.project(), {"config", "core.excludesfile"}).exit_code, 0);
    }
    testing::expect_repository_sound(fixture.project());
}

constexpr const char* k_moved = "moved or replaced during the history step";
constexpr const char* k_link = "symbolic link";

TEST(HistoryInitOpening, SwapsAtEachStepOfACreationLeaveTheOtherRepositoryAlone) {
    using S = HistoryInitStep;
    const Case cases[] = {
        {"`.git` once created", Put::GitLink, S::RepositoryCreated, Answer::Fails, k_moved},
        {"`.git` before the exclusions", Put::GitLink, S::ExclusionsWriting, Answer::Fails,
         k_moved},
        {"`.git` after the exclusions", Put::GitLink, S::ExclusionsWritten, Answer::Fails, k_moved},
        {"`info` once created", Put::InfoLink, S::RepositoryCreated, Answer::Fails, k_link},
        {"`info` before the exclusions", Put::InfoLink, S::ExclusionsWriting, Answer::Fails,
         k_link},
        {"`info` after the exclusions", Put::InfoLink, S::ExclusionsWritten, Answer::Either},
        {"the exclusion file a link once created", Put::ExcludeLink, S::RepositoryCreated,
         Answer::Fails, k_link},
        {"the exclusion file a link before it is written", Put::ExcludeLink, S::ExclusionsWriting,
         Answer::Ok},
        {"the exclusion file a second name before it is written", Put::ExcludeSecond,
         S::ExclusionsWriting, Answer::Ok},
        {"the project folder once open", Put::ProjectLink, S::ProjectOpened, Answer::Fails, k_link},
        {"the project folder once created", Put::ProjectLink, S::RepositoryCreated, Answer::Fails,
         k_link},
    };
    for (const auto& c : cases)
        run_case(c, false);
}

TEST(HistoryInitOpening, SwapsDuringALegacyMigrationLeaveTheOtherRepositoryAlone) {
    using S = HistoryInitStep;
    const Case cases[] = {
        {"`.git` once moved", Put::GitLink, S::LegacyMoved, Answer::Fails, k_link},
        {"`info` once moved", Put::InfoLink, S::LegacyMoved, Answer::Fails, k_link},
        {"the exclusion file a second name once moved", Put::ExcludeSecond, S::LegacyMoved,
         Answer::Ok},
        {"the project folder once moved", Put::ProjectLink, S::LegacyMoved, Answer::Fails, k_link},
        {"`.git` before the exclusions", Put::GitLink, S::ExclusionsWriting, Answer::Fails,
         k_moved},
    };
    for (const auto& c : cases)
        run_case(c, true);
}

// The legacy exclusion file is copied through the project's opening: a link there to another
// repository's file is never followed nor read into the project's exclusions; the history goes on
// without them and its warning names the file.
TEST(HistoryInitOpening, ALegacyExclusionFileThatIsALinkIsNotFollowed) {
    InitFixture fixture;
    testing::make_legacy_history(fixture.project());
    fs::create_symlink(fixture.other() / ".git/info/exclude",
                       fixture.project() / ".codexorvel/history-exclude");
    auto other_before = testing::tree_snapshot(fixture.other());
    auto prepared = prepare(fixture.project());
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(testing::tree_snapshot(fixture.other()), other_before);
    auto exclude = read_file_text(fixture.project() / ".git/info/exclude");
    EXPECT_TRUE(!exclude || exclude->find("theirs") == std::string::npos);
    auto state = testing::stored_history_state(fixture.project());
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE(state->warning);
    auto named = (fixture.project() / ".codexorvel/history-exclude").string();
    EXPECT_NE(state->warning->find(named), std::string::npos) << *state->warning;
}

} // namespace
} // namespace quillora

namespace quillora {
namespace {

// A project that is a linked worktree of a repository beside it: its exclusion lines go into the
// shared git folder, reached through the worktree's git folder the step holds.
TEST(HistoryInitOpening, ALinkedWorktreesExclusionsGoIntoItsSharedGitFolder) {
    testing::TempDir dir;
    auto shared = dir / "shared";
    write_bytes(shared / "main.tex", "main\n");
    testing::git_init(shared);
    ASSERT_EQ(git(shared, {"add", "-A"}).exit_code, 0);
    ASSERT_EQ(git(shared, {"commit", "-qm", "first"}).exit_code, 0);
    auto project = dir / "p";
    auto added = git(shared, {"worktree", "add", "-q", project.string()});
    ASSERT_EQ(added.exit_code, 0) << added.output;
    auto prepared = prepare(project);
    ASSERT_TRUE(prepared) << prepared.error();
    auto exclude = testing::read_text(shared / ".git/info/exclude");
    EXPECT_NE(exclude.find("/.codexorvel/"), std::string::npos) << exclude;
    EXPECT_FALSE(fs::exists(shared / ".git/worktrees/p/info/exclude"));
}

} // namespace
} // namespace quillora

// A keep's history step begins at its command's entry: a `.git` swapped for a link to another
// repository once the acceptance intent is written receives nothing, the answer says the
// repository moved, and the intent stays for the next start, which records the keep in the
// project's own history once. A keep whose project had no repository at its entry makes one
// and records into it.
#include "core/history/repository_place.hpp"
#include "core/projects/registry.hpp"
#include "core/review/pending_review.hpp"
#include "core/review/review_commands.hpp"
#include "core/review/turn_review.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/review/review_fixture.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::ReviewLevel;

// Keeps one reviewed change while the project's `.git` is swapped or absent, and checks which
// repository receives the commit. SetUp leaves main.tex at v2 on disk with a stored review from v1
// to v2, so `keep()` has one path to accept, and takes a snapshot of a second repository to
// compare with later. The outcome is read from the answer's JSON, the intent file in the data
// folder and the number of commits that carry the keep's operation trailer.
class KeepPlace : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::write_text(m_root / "main.tex", "v1\n");
        auto project = register_project(m_backend->backend, m_root);
        ASSERT_TRUE(project) << project.error();
        m_id = project->id;
        ASSERT_TRUE(ensure_history_for_turn(m_backend->backend, m_id));
        testing::write_text(m_root / "main.tex", "v2\n");
        testing::write_stored_review(m_dir / "backend" / "data", m_id,
                                     {ReviewLevel{{{"main.tex", "v1\n"}}, {{"main.tex", "v2\n"}}}});
        testing::write_text(m_other / "main.tex", "theirs\n");
        testing::git_init(m_other);
        ASSERT_EQ(git(m_other, {"add", "-A"}).exit_code, 0);
        ASSERT_EQ(git(m_other, {"commit", "-q", "-m", "theirs"}).exit_code, 0);
        m_other_before = testing::tree_snapshot(m_other);
    }
    // Clears the hook also when a failed ASSERT leaves the test early; the lambda refers to locals
    // of the test body, which are gone by then.
    void TearDown() override { set_accept_step_hook({}); }

    Result<Json> keep() {
        return backend_resolve_review_batch(m_backend->backend, m_id, {"main.tex"}, false,
                                            std::nullopt);
    }
    // Counts the trailer in the whole log: 0 means the keep is not recorded, 2 would mean it was
    // recorded twice. The revision is built from the level SetUp stores, so the two must change
    // together.
    std::size_t keep_commits() const {
        auto log = git(m_root, {"log", "--format=%B"}).output;
        auto trailer =
            "Orvel-Operation: " +
            testing::revision_of(m_id, ReviewLevel{{{"main.tex", "v1\n"}}, {{"main.tex", "v2\n"}}},
                                 {"main.tex"});
        std::size_t commits = 0;
        for (auto at = log.find(trailer); at != std::string::npos; at = log.find(trailer, at + 1))
            ++commits;
        return commits;
    }
    fs::path intent_file() const {
        return m_dir / "backend" / "data" / ("history-accept-" + m_id + ".json");
    }

    testing::TempDir m_dir;
    // Optional so that a test can end it and build another on the same data folder as the next
    // start. Its initializer reads `m_dir`, which must stay declared above it.
    std::optional<testing::TestBackend> m_backend{std::in_place, m_dir / "backend"};
    fs::path m_root = m_dir / "project";
    fs::path m_other = m_dir / "other";
    std::string m_id;
    std::map<std::string, std::string> m_other_before;
};

TEST_F(KeepPlace, AGitSwappedAfterTheIntentIsWrittenReceivesNothing) {
    bool swapped = false;
    // At this step the command has passed its entry and written its intent, so the swap falls
    // between the entry and the history step. `swapped` keeps a later call from renaming again.
    set_accept_step_hook([&](AcceptStep step) {
        if (step != AcceptStep::IntentWritten || swapped)
            return;
        fs::rename(m_root / ".git", m_root / ".git.away");
        fs::create_directory_symlink(m_other / ".git", m_root / ".git");
        swapped = true;
    });
    auto kept = keep();
    set_accept_step_hook({});
    ASSERT_TRUE(swapped);
    EXPECT_EQ(testing::tree_snapshot(m_other), m_other_before) << "the other repository gained";
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ((*kept)["accepted"], true);
    ASSERT_TRUE((*kept)["historyWarning"].is_string()) << kept->dump();
    EXPECT_NE((*kept)["historyWarning"].get<std::string>().find(
                  "moved or replaced during the history step"),
              std::string::npos)
        << kept->dump();
    // `.git` is still the link here, so this reads the other repository's log.
    EXPECT_EQ(keep_commits(), 0u);
    EXPECT_TRUE(fs::exists(intent_file())) << "the intent stays for the next start";

    // Put back, the next start records the keep in the project's own history, once.
    fs::remove(m_root / ".git");
    fs::rename(m_root / ".git.away", m_root / ".git");
    m_backend.reset();
    m_backend.emplace(m_dir / "backend");
    ASSERT_TRUE(backend_project_review(m_backend->backend, m_id));
    EXPECT_EQ(keep_commits(), 1u);
    EXPECT_EQ(git(m_root, {"show", "HEAD:main.tex"}).output, "v2\n");
    EXPECT_FALSE(fs::exists(intent_file()));
    EXPECT_EQ(testing::tree_snapshot(m_other), m_other_before);
    testing::expect_repository_sound(m_root);
}

TEST_F(KeepPlace, AKeepWithoutARepositoryAtItsEntryMakesOneAndRecordsIntoIt) {
    fs::remove_all(m_root / ".git");
    auto kept = keep();
    ASSERT_TRUE(kept) << kept.error();
    // Comparing the whole answer also shows that a repository made during the command, where none
    // stood at its entry, is not reported as a replaced one.
    EXPECT_EQ(*kept, Json::parse(R"({"accepted": true, "historyWarning": null})"));
    EXPECT_EQ(keep_commits(), 1u);
    EXPECT_EQ(git(m_root, {"show", "HEAD:main.tex"}).output, "v2\n");
    EXPECT_FALSE(fs::exists(intent_file()));
    testing::expect_repository_sound(m_root);
}

} // namespace
} // namespace quillora

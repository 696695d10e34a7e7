// The start-up's replay of an application a kill cut, with the project folder moved aside and
// another real folder (its own repository and history files) moved to the project's path while
// the replay runs: that folder takes no file, no commit and no warning, the proposal is not saved
// "applied", and the folder the replay wrote into is left as it wrote it.
#include "core/history/repository_place.hpp"
#include "core/proposals/proposal_application.hpp"
#include "tests/core/proposals/many_file_proposal.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::ManyFileProposal;

constexpr int k_replay_count = 4;

struct ReplaySwap {
    ReplaySwap() {
        made.interrupt();
        root = made.project.root();
        other = made.project.folder() / "other";
        aside = made.project.folder() / "project-aside";
        // A look-alike: the project's own files, repository and history files, so that a commit
        // or a warning that went by the path would land there unnoticed.
        fs::copy(root, other, fs::copy_options::recursive);
        fs::create_directories(other / ".codexorvel");
        testing::write_text(other / ".codexorvel" / "mine.txt", "the other folder's\n");
        other_before = testing::tree_snapshot(other);
    }

    // Another program moves the project aside and puts the other folder at its path.
    void swap() const {
        fs::rename(root, aside);
        fs::rename(other, root);
    }

    ManyFileProposal made{k_replay_count};
    fs::path root, other, aside;
    std::map<std::string, std::string> other_before;
};

TEST(ReplaySwap, AnotherFolderMovedToTheProjectPathTakesNothing) {
    for (auto step : {ApplyStep::ReplayFilesWritten, ApplyStep::ReplayFirstFileWritten}) {
        SCOPED_TRACE("at step " + std::to_string(static_cast<int>(step)));
        ReplaySwap fixture;
        bool swapped = false;
        set_apply_step_hook([&](ApplyStep at) {
            if (at == step && !swapped) {
                fixture.swap();
                swapped = true;
            }
        });
        Proposal record;
        {
            testing::TestBackend restarted(fixture.made.project.folder());
            set_apply_step_hook(nullptr);
            // Read in this start: another start would replay again, into the folder at the path.
            auto loaded = load_proposal_state(restarted.backend, fixture.made.proposal.id);
            ASSERT_TRUE(loaded) << loaded.error();
            record = *loaded;
        }
        ASSERT_TRUE(swapped) << "the replay did not reach the step";

        EXPECT_EQ(testing::tree_snapshot(fixture.root), fixture.other_before)
            << "the folder at the project's path is unchanged: files, repository, history files";
        EXPECT_EQ(record.state, "applying");
        ASSERT_TRUE(record.error);
        EXPECT_NE(record.error->find(fixture.root.string() + ": "), std::string::npos)
            << "the project's path is named: " << *record.error;
        EXPECT_TRUE(fs::exists(fixture.made.journal())) << "the journal stays for a later start";
        // The folder the replay wrote into keeps one commit and no stray entry.
        EXPECT_EQ(testing::git(fixture.aside, {"rev-list", "--count", "HEAD"}).output, "1\n");
        testing::expect_repository_sound(fixture.aside);
        if (step != ApplyStep::ReplayFilesWritten)
            continue;
        EXPECT_EQ(*record.error, fixture.root.string() +
                                     ": moved or replaced during the history step; nothing was "
                                     "written there");
        EXPECT_EQ(testing::read_tree(fixture.aside), ManyFileProposal::files(k_replay_count, "new"))
            << "what the replay wrote stays";
        EXPECT_FALSE(testing::stored_history_state(fixture.aside)->warning)
            << "a folder that left its place takes no warning either";

        // The project back at its path: the next start commits the application once.
        fs::rename(fixture.root, fixture.other);
        fs::rename(fixture.aside, fixture.root);
        { testing::TestBackend again(fixture.made.project.folder()); }
        fixture.made.expect_finished(k_replay_count);
        EXPECT_EQ(testing::tree_snapshot(fixture.other), fixture.other_before);
    }
}

// The same check reads the held folder by identity: the project folder at its path, and a
// history step begun there, hold one folder; a folder moved there since is refused by name.
TEST(ReplaySwap, TheCommitsFolderMustBeTheOneTheReplayHolds) {
    ReplaySwap fixture;
    auto held = ProjectHandle::open(fixture.root);
    ASSERT_TRUE(held) << held.error();
    {
        HistoryStepBeginning step;
        ASSERT_TRUE(step.begin(fixture.root));
        EXPECT_TRUE(check_same_folder(fixture.root, *held, step.opening()));
    }
    fixture.swap();
    HistoryStepBeginning step;
    ASSERT_TRUE(step.begin(fixture.root));
    auto checked = check_same_folder(fixture.root, *held, step.opening());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), repository_place_changed(fixture.root).error());
}

// A history that merely cannot record (here: a merge in progress in the project's repository)
// does not hold the replay up: the files are the accepted change, so the application ends
// "applied" and the history's refusal is the project's warning, not a failure left for every
// later start.
TEST(ReplaySwap, AHistoryThatCannotRecordStillFinishesTheApplication) {
    ManyFileProposal made(k_replay_count);
    made.interrupt();
    const auto root = made.project.root();
    auto head = testing::git(root, {"rev-parse", "HEAD"}).output;
    testing::write_text(root / ".git" / "MERGE_HEAD", head);
    { testing::TestBackend restarted(made.project.folder()); }
    EXPECT_EQ(testing::read_tree(root), ManyFileProposal::files(k_replay_count, "new"));
    EXPECT_EQ(made.commits(), 1u);
    EXPECT_EQ(testing::record_of(made.project, made.proposal).state, "applied");
    EXPECT_FALSE(fs::exists(made.journal()));
    auto state = testing::stored_history_state(root);
    ASSERT_TRUE(state && state->warning);
    EXPECT_EQ(*state->warning, "History paused during a Git merge, rebase or other operation");
}

} // namespace
} // namespace quillora

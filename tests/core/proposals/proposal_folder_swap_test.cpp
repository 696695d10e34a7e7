// A folder of the project swapped for a link to an outside folder while an application writes,
// or while the start-up replay of an interrupted one writes: the step fails, what was written is
// undone, and the outside folder keeps every byte. The project's `.git` swapped for a link to
// another repository during the application's commit: that repository receives nothing.
#include "core/history/recording.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/snapshots.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_store.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/killed_application.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::read_tree;
using testing::record_of;
using testing::run_operation;

// A project whose proposal rewrites a/f00 … a/f09, deletes b/zdel.tex and adds b/zz_added.tex;
// beside it an outside folder holding files of the names the proposal writes and deletes.
struct SwapFixture {
    SwapFixture()
        : project(project_files()), proposal(project.make_proposal(proposal_changes())),
          outside(project.folder() / "outside") {
        for (const char* name : {"zdel.tex", "zz_added.tex", "keep.tex", "f05.tex", "f09.tex"})
            testing::write_bytes(outside / name, std::string("outside ") + name + "\n");
        before = read_tree(project.root());
        outside_before = read_tree(outside);
    }

    static std::map<std::string, std::string> project_files() {
        std::map<std::string, std::string> files = {{"b/zdel.tex", "zdel\n"},
                                                    {"b/keep.tex", "keep\n"}};
        for (int i = 0; i < 10; ++i)
            files["a/f0" + std::to_string(i) + ".tex"] = "old " + std::to_string(i) + "\n";
        return files;
    }
    static testing::TextChanges proposal_changes() {
        testing::TextChanges changes = {{"b/zdel.tex", std::nullopt},
                                        {"b/zz_added.tex", "added\n"}};
        for (int i = 0; i < 10; ++i)
            changes["a/f0" + std::to_string(i) + ".tex"] = "new " + std::to_string(i) + "\n";
        return changes;
    }

    // Another program renames the project's `folder` away and puts a link to the outside folder
    // in its place.
    void swap(const std::string& folder) const {
        fs::rename(project.root() / folder, project.folder() / (folder + "-moved"));
        fs::create_directory_symlink(outside, project.root() / folder);
    }

    // The files of the project below `folder`, as they were before the application.
    std::map<std::string, std::string> before_in(const std::string& folder) const {
        std::map<std::string, std::string> files;
        for (const auto& [path, text] : before)
            if (path.starts_with(folder + "/"))
                files[path.substr(folder.size() + 1)] = text;
        return files;
    }

    void expect_outside_unchanged() const {
        EXPECT_EQ(read_tree(outside), outside_before) << "nothing outside is written or removed";
    }

    testing::ProposalProject project;
    Proposal proposal;
    fs::path outside;
    std::map<std::string, std::string> before, outside_before;
};

TEST(ProposalFolderSwap, AnApplicationFailsAndIsUndoneWithNothingOutsideChanged) {
    struct Case {
        std::string name;
        ApplyStep step;         // where the folder is swapped
        std::string folder;     // the folder swapped
        std::string not_undone; // the paths named as not undone
    };
    const std::vector<Case> cases = {
        // The case: the folder holding the deletion and the addition, not yet reached.
        {"a folder not yet reached", ApplyStep::FirstFileWritten, "b", ""},
        // The folder being written: what went into it before the swap is out of reach now.
        {"the folder being written", ApplyStep::HalfFilesWritten, "a",
         "a/f00.tex, a/f01.tex, a/f02.tex, a/f03.tex, a/f04.tex, a/f05.tex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SwapFixture fixture;
        set_apply_step_hook([&](ApplyStep step) {
            if (step == c.step)
                fixture.swap(c.folder);
        });
        auto applied = run_operation(fixture.project, fixture.proposal, "proposal_apply");
        set_apply_step_hook(nullptr);
        ASSERT_FALSE(applied) << "applied through a link";
        EXPECT_NE(applied.error().find(c.folder + ": "), std::string::npos) << applied.error();
        if (c.not_undone.empty())
            EXPECT_EQ(applied.error().find("not undone"), std::string::npos) << applied.error();
        else
            EXPECT_TRUE(applied.error().ends_with("; not undone: " + c.not_undone))
                << applied.error();
        fixture.expect_outside_unchanged();

        // (Read through a start of its own: a journal still there is replayed first. It fails
        // at the link, and what it can see of the application is undone: the files behind the
        // link are not named again, since nothing there shows what the application wrote.)
        auto record = record_of(fixture.project, fixture.proposal);
        EXPECT_EQ(record.state, "ready");
        if (c.not_undone.empty()) {
            EXPECT_EQ(record.error, applied.error());
        } else {
            ASSERT_TRUE(record.error);
            EXPECT_TRUE(record.error->starts_with("Cannot isolate symbolic link: "))
                << *record.error;
        }
        auto root = fixture.project.root();
        EXPECT_EQ(git(root, {"rev-list", "--count", "HEAD"}).output, "1\n");
        // The folder not swapped holds its files as they were; the one moved away keeps what it
        // held when it went.
        auto other = c.folder == "a" ? "b" : "a";
        EXPECT_EQ(read_tree(root / other), fixture.before_in(other));
        if (c.folder == "b") {
            EXPECT_EQ(read_tree(fixture.project.folder() / "b-moved"), fixture.before_in("b"));
        }
    }
}

// A file the application has not reached yet is replaced by a folder: writing it fails, what was
// written is undone, and the folder, which the application never wrote, stays and is not named
// as "not undone".
TEST(ProposalFolderSwap, AFileReplacedByAFolderFailsTheApplicationAndStays) {
    SwapFixture fixture;
    auto root = fixture.project.root();
    set_apply_step_hook([&](ApplyStep step) {
        if (step != ApplyStep::FirstFileWritten)
            return;
        fs::remove(root / "a/f05.tex");
        testing::write_bytes(root / "a/f05.tex/inner.tex", "inner\n");
    });
    auto applied = run_operation(fixture.project, fixture.proposal, "proposal_apply");
    set_apply_step_hook(nullptr);
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().starts_with("a/f05.tex: ")) << applied.error();
    EXPECT_EQ(applied.error().find("not undone"), std::string::npos) << applied.error();
    auto record = record_of(fixture.project, fixture.proposal);
    EXPECT_EQ(record.state, "ready");
    EXPECT_EQ(record.error, applied.error());
    auto expected = fixture.before_in("a");
    expected.erase("f05.tex");
    expected["f05.tex/inner.tex"] = "inner\n";
    EXPECT_EQ(read_tree(root / "a"), expected);
    EXPECT_EQ(read_tree(root / "b"), fixture.before_in("b"));
    EXPECT_EQ(git(root, {"rev-list", "--count", "HEAD"}).output, "1\n");
}

// The replay of an interrupted application meets a folder swapped for a link, while it writes or
// already when it starts: it fails, and what the interrupted run and the replay wrote is undone;
// the files behind the link, which neither wrote, are not named as "not undone".
TEST(ProposalFolderSwap, TheReplayAtStartFailsAndIsUndoneWithNothingOutsideChanged) {
    struct Case {
        std::string name;
        bool before_the_start; // else once the replay has written its first file
        std::string failure;   // what the replay's error begins with
    };
    const std::vector<Case> cases = {
        {"while the replay writes", false, "b/zdel.tex: b: "},
        // The replay's scan refuses the link.
        {"before the start", true, "Cannot isolate symbolic link: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SwapFixture fixture;
        ASSERT_EQ(testing::apply_killed_at(fixture.project, fixture.proposal,
                                           ApplyStep::FirstFileWritten),
                  42);
        auto root = fixture.project.root();
        ASSERT_EQ(testing::read_text(root / "a/f00.tex"), "new 0\n");

        int swaps = 0;
        if (c.before_the_start) {
            fixture.swap("b");
            ++swaps;
        }
        set_apply_step_hook([&](ApplyStep step) {
            if (step == ApplyStep::ReplayFirstFileWritten && swaps++ == 0)
                fixture.swap("b");
        });
        { testing::TestBackend restarted(fixture.project.folder()); }
        set_apply_step_hook(nullptr);
        ASSERT_GE(swaps, 1) << "the replay wrote no file";
        fixture.expect_outside_unchanged();

        auto record = record_of(fixture.project, fixture.proposal);
        EXPECT_NE(record.state, "applied");
        EXPECT_EQ(record.state, "ready");
        ASSERT_TRUE(record.error);
        EXPECT_TRUE(record.error->starts_with(c.failure)) << *record.error;
        EXPECT_EQ(record.error->find("not undone"), std::string::npos) << *record.error;
        EXPECT_FALSE(
            fs::exists(fixture.project.proposal_folder(fixture.proposal.id) / "application.json"));
        // Both the file the interrupted run wrote and those the replay wrote are undone.
        EXPECT_EQ(read_tree(root / "a"), fixture.before_in("a"));
        EXPECT_EQ(read_tree(fixture.project.folder() / "b-moved"), fixture.before_in("b"));
        EXPECT_EQ(git(root, {"rev-list", "--count", "HEAD"}).output, "1\n");
    }
}

// `.git` swapped for a link to another repository at each moment of the application's commit:
// the files are applied, the other repository gains nothing, and the answer's history warning
// says that the repository moved (and, once the step had written into `.git`, that it had);
// swapped once the commit is published, the application is done and says nothing more.
struct GitSwapMoment {
    const char* name;
    RecordingStep moment;
    bool after_writes; // the step had written into `.git` by then
};
void PrintTo(const GitSwapMoment& moment, std::ostream* out) {
    *out << moment.name;
}

// One ctest entry per moment: each row's fixture is small, and the rows are independent.
class ProposalGitSwap : public ::testing::TestWithParam<GitSwapMoment> {};

TEST_P(ProposalGitSwap, AGitSwappedDuringTheCommitReceivesNothing) {
    const RecordingStep moment = GetParam().moment;
    const bool after_writes = GetParam().after_writes;
    SwapFixture fixture;
    auto root = fixture.project.root();
    auto other = fixture.project.folder() / "other";
    testing::write_bytes(other / "f05.tex", "theirs\n");
    testing::git_init(other);
    ASSERT_EQ(git(other, {"add", "-A"}).exit_code, 0);
    ASSERT_EQ(git(other, {"commit", "-q", "-m", "theirs"}).exit_code, 0);
    auto other_before = testing::tree_snapshot(other);
    bool swapped = false;
    set_recording_hook([&](RecordingStep at) {
        if (at != moment || swapped)
            return;
        fs::rename(root / ".git", root / ".git.away");
        fs::create_directory_symlink(other / ".git", root / ".git");
        swapped = true;
    });
    auto applied = run_operation(fixture.project, fixture.proposal, "proposal_apply");
    set_recording_hook({});
    ASSERT_TRUE(swapped);
    fs::remove(root / ".git");
    fs::rename(root / ".git.away", root / ".git");
    EXPECT_EQ(testing::tree_snapshot(other), other_before) << "the other repository gained";
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(read_tree(root / "a")["f05.tex"], "new 5\n");
    bool published = moment == RecordingStep::IndexReplaced;
    if (published) {
        EXPECT_NE(applied->find("\"historyWarning\":null"), std::string::npos) << *applied;
        EXPECT_EQ(git(root, {"rev-list", "--count", "HEAD"}).output, "2\n");
    } else if (moment != RecordingStep::Checking) {
        // (At Checking a read of the other repository may fail before the place is checked.)
        EXPECT_NE(applied->find("moved or replaced during the history step"), std::string::npos)
            << *applied;
        EXPECT_EQ(applied->find(k_written_before_found) != std::string::npos, after_writes)
            << *applied;
    }
    // The index lock goes through the git folder the step holds; what else the step left in
    // the project's own `.git` (a branch moved before the index) is the next step's to
    // settle, and the history goes on.
    EXPECT_FALSE(fs::exists(root / ".git/index.lock"));
    auto again = snapshot_history(root, "docs(history): after");
    ASSERT_TRUE(again) << again.error();
    testing::expect_repository_sound(root);
    EXPECT_EQ(testing::tree_snapshot(other), other_before);
    EXPECT_EQ(git(root, {"show", "HEAD:a/f05.tex"}).output, "new 5\n");
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ProposalGitSwap,
    ::testing::Values(GitSwapMoment{"captured", RecordingStep::Captured, false},
                      GitSwapMoment{"checking", RecordingStep::Checking, false},
                      GitSwapMoment{"lock_taken", RecordingStep::LockTaken, true},
                      GitSwapMoment{"commit_created", RecordingStep::CommitCreated, true},
                      GitSwapMoment{"temporary_index", RecordingStep::TemporaryIndex, true},
                      GitSwapMoment{"branch_locking", RecordingStep::BranchLocking, true},
                      GitSwapMoment{"branch_moved", RecordingStep::BranchMoved, true},
                      GitSwapMoment{"index_replaced", RecordingStep::IndexReplaced, false}),
    [](const ::testing::TestParamInfo<GitSwapMoment>& info) {
        return std::string(info.param.name);
    });

} // namespace
} // namespace quillora

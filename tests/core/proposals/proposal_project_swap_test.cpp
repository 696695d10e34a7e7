// The project folder itself, or one of its folders, swapped for a link to an outside tree between
// the steps of an application, during its undo, or around the start-up's replay of one a kill cut:
// the application holds the folder it opened at its entry, so the outside tree (a look-alike copy
// of the project, its repository included) keeps every byte, and the answer names the path.
#include "core/projects/project_handle.hpp"
#include "core/proposals/proposal_application.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/killed_application.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::read_tree;
using testing::record_of;
using testing::run_operation;

// A project whose proposal rewrites a/f0 … a/f5 and adds b/new.tex, and an outside copy of it.
struct ProjectSwap {
    ProjectSwap()
        : project({{"a/f0.tex", "0\n"},
                   {"a/f1.tex", "1\n"},
                   {"a/f2.tex", "2\n"},
                   {"a/f3.tex", "3\n"},
                   {"a/f4.tex", "4\n"},
                   {"a/f5.tex", "5\n"},
                   {"b/keep.tex", "keep\n"}}),
          proposal(project.make_proposal({{"a/f0.tex", "new 0\n"},
                                          {"a/f1.tex", "new 1\n"},
                                          {"a/f2.tex", "new 2\n"},
                                          {"a/f3.tex", "new 3\n"},
                                          {"a/f4.tex", "new 4\n"},
                                          {"a/f5.tex", "new 5\n"},
                                          {"b/new.tex", "added\n"}})),
          outside(project.folder() / "outside"), moved(project.folder() / "project-moved") {
        fs::copy(project.root(), outside, fs::copy_options::recursive);
        before = read_tree(project.root());
        outside_before = testing::tree_snapshot(outside);
    }

    // Another program moves `folder` of the project ("" for the project folder itself) away and
    // puts a link to the outside copy of it in its place.
    void swap(const std::string& folder) const {
        auto at = folder.empty() ? project.root() : project.root() / folder;
        fs::rename(at, folder.empty() ? moved : project.folder() / (folder + "-moved"));
        fs::create_directory_symlink(folder.empty() ? outside : outside / folder, at);
    }

    void expect_outside_unchanged() const {
        EXPECT_EQ(testing::tree_snapshot(outside), outside_before)
            << "nothing outside is written or removed";
    }

    testing::ProposalProject project;
    Proposal proposal;
    fs::path outside, moved;
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> outside_before;
};

// The project folder swapped for a link at each step of an application: it fails with the link
// message naming the project's path, and the folder it opened (moved away now) holds either its
// files as before or the application's, with every file it could not undo named.
TEST(ProposalProjectSwap, TheProjectPathSwappedBetweenStepsIsNeverFollowed) {
    for (auto step : {ApplyStep::Merged, ApplyStep::JournalWritten, ApplyStep::ApplyingSaved,
                      ApplyStep::FirstFileWritten, ApplyStep::HalfFilesWritten}) {
        SCOPED_TRACE("at step " + std::to_string(static_cast<int>(step)));
        ProjectSwap fixture;
        bool swapped = false;
        set_apply_step_hook([&](ApplyStep at) {
            if (at == step && !swapped) {
                fixture.swap("");
                swapped = true;
            }
        });
        auto applied = run_operation(fixture.project, fixture.proposal, "proposal_apply");
        set_apply_step_hook(nullptr);
        ASSERT_TRUE(swapped);
        ASSERT_FALSE(applied) << "applied through a link";
        auto link =
            fixture.project.root().string() + ": " + ProjectHandle::k_project_folder_is_link;
        EXPECT_NE(applied.error().find(link), std::string::npos) << applied.error();
        fixture.expect_outside_unchanged();
        EXPECT_EQ(testing::git(fixture.moved, {"rev-list", "--count", "HEAD"}).output, "1\n");
        // What was written and could not be undone through the folder that left its place is
        // named; the rest is as it was.
        auto now = read_tree(fixture.moved);
        for (const auto& [path, text] : fixture.before) {
            if (now[path] != text) {
                EXPECT_NE(applied.error().find(path), std::string::npos) << applied.error();
            }
        }
    }
}

// The project folder moved away and its outside look-alike moved into its place (no link) once
// the merge is done: the application's history step finds another folder at the project's path
// and writes nothing, neither there nor into the project it opened.
TEST(ProposalProjectSwap, AnotherFolderPutAtTheProjectPathReceivesNothing) {
    ProjectSwap fixture;
    auto root = fixture.project.root();
    set_apply_step_hook([&](ApplyStep at) {
        if (at != ApplyStep::Merged)
            return;
        fs::rename(root, fixture.moved);
        fs::rename(fixture.outside, root);
    });
    auto applied = run_operation(fixture.project, fixture.proposal, "proposal_apply");
    set_apply_step_hook(nullptr);
    ASSERT_FALSE(applied) << "applied into another folder";
    EXPECT_EQ(applied.error(),
              root.string() + ": moved or replaced during the history step; nothing was written "
                              "there");
    EXPECT_EQ(testing::tree_snapshot(root), fixture.outside_before);
    EXPECT_EQ(read_tree(fixture.moved), fixture.before);
    EXPECT_NE(record_of(fixture.project, fixture.proposal).state, "applied");
}

// An application that fails (a file it has not reached replaced by a folder) meets, as its undo
// begins, a folder of the project or the project folder itself swapped for a link: the undo writes
// nothing outside and names what it could not put back.
TEST(ProposalProjectSwap, TheUndoNeverFollowsALinkSwappedIn) {
    for (const std::string folder : {"a", ""}) {
        SCOPED_TRACE("swapped: '" + folder + "'");
        ProjectSwap fixture;
        auto root = fixture.project.root();
        set_apply_step_hook([&](ApplyStep at) {
            if (at == ApplyStep::FirstFileWritten) {
                fs::remove(root / "a/f5.tex");
                fs::create_directories(root / "a/f5.tex/inner");
            }
            if (at == ApplyStep::RollBackStarted)
                fixture.swap(folder);
        });
        auto applied = run_operation(fixture.project, fixture.proposal, "proposal_apply");
        set_apply_step_hook(nullptr);
        ASSERT_FALSE(applied);
        EXPECT_TRUE(applied.error().starts_with("a/f5.tex: ")) << applied.error();
        EXPECT_NE(applied.error().find("; not undone: a/f0.tex"), std::string::npos)
            << applied.error();
        fixture.expect_outside_unchanged();
        auto record = record_of(fixture.project, fixture.proposal);
        EXPECT_NE(record.state, "applied");
    }
}

// The start-up's replay of an application a kill cut, with the project folder swapped for a
// link before the start or once the replay has written its first file: nothing outside is
// written, and the proposal's record says why it did not finish, naming the project's path.
TEST(ProposalProjectSwap, TheReplayAtStartNeverFollowsTheProjectPath) {
    for (bool before_the_start : {true, false}) {
        SCOPED_TRACE(before_the_start ? "before the start" : "while the replay writes");
        ProjectSwap fixture;
        ASSERT_EQ(testing::apply_killed_at(fixture.project, fixture.proposal,
                                           ApplyStep::FirstFileWritten),
                  42);

        bool swapped = false;
        if (before_the_start) {
            fixture.swap("");
            swapped = true;
        }
        set_apply_step_hook([&](ApplyStep step) {
            if (step == ApplyStep::ReplayFirstFileWritten && !swapped) {
                fixture.swap("");
                swapped = true;
            }
        });
        { testing::TestBackend restarted(fixture.project.folder()); }
        set_apply_step_hook(nullptr);
        ASSERT_TRUE(swapped) << "the replay wrote no file";
        fixture.expect_outside_unchanged();
        auto record = record_of(fixture.project, fixture.proposal);
        EXPECT_NE(record.state, "applied");
        ASSERT_TRUE(record.error);
        EXPECT_EQ(*record.error,
                  fixture.project.root().string() + ": " + ProjectHandle::k_project_folder_is_link);
        EXPECT_EQ(testing::git(fixture.moved, {"rev-list", "--count", "HEAD"}).output, "1\n");
    }
}

// An application a kill cut, whose project folder is then moved away or whose project is no longer
// registered: the start-up neither crashes nor settles it as applied, and keeps the record with
// the reason; with the folder gone, a discard still ends the proposal, writing nothing anywhere.
TEST(ProposalProjectSwap, TheReplayOfAProjectGoneOrUnregisteredKeepsTheRecord) {
    for (bool unregistered : {false, true}) {
        SCOPED_TRACE(unregistered ? "unregistered" : "folder gone");
        ProjectSwap fixture;
        ASSERT_EQ(testing::apply_killed_at(fixture.project, fixture.proposal,
                                           ApplyStep::FirstFileWritten),
                  42);
        auto root = fixture.project.root();
        if (unregistered)
            fs::rename(fixture.project.data() / "projects.json",
                       fixture.project.folder() / "projects.json");
        else
            fs::rename(root, fixture.moved);
        auto kept = unregistered ? read_tree(root) : read_tree(fixture.moved);
        { testing::TestBackend restarted(fixture.project.folder()); }
        auto record = record_of(fixture.project, fixture.proposal);
        EXPECT_EQ(record.state, "applying");
        EXPECT_TRUE(record.error) << "the reason is kept";
        EXPECT_TRUE(
            fs::exists(fixture.project.proposal_folder(fixture.proposal.id) / "application.json"));
        EXPECT_EQ(unregistered ? read_tree(root) : read_tree(fixture.moved), kept);
        fixture.expect_outside_unchanged();
        if (unregistered)
            continue;
        auto discarded = run_operation(fixture.project, fixture.proposal, "proposal_discard");
        ASSERT_TRUE(discarded) << discarded.error();
        EXPECT_EQ(record_of(fixture.project, fixture.proposal).state, "discarded");
        EXPECT_FALSE(fs::exists(root)) << "nothing is made at the project's path";
        EXPECT_EQ(read_tree(fixture.moved), kept);
    }
}

} // namespace
} // namespace quillora

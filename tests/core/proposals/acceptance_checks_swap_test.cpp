// The checks of an application (the Git target, HEAD's executable bits, the comparison of the
// project's files) read the project the command opened at its entry: a folder or a link put at
// the project's path, or at its `.git` or HEAD, after that opening is never read, nothing outside
// is written, and the answer says what was found.
#include "core/projects/project_handle.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/held_project_checks.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/scratch_repository.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::read_tree;
using testing::run_operation;

std::string head_of(const fs::path& folder) {
    auto run = git(folder, {"rev-parse", "HEAD"});
    return run.output.substr(0, run.output.find('\n'));
}

// A project with an executable "tools/run.sh" at HEAD, and an outside repository (a copy of it)
// whose HEAD is another commit with another executable, "outside.sh".
struct AcceptanceSwap {
    AcceptanceSwap()
        : project({{"main.tex", "main\n"}, {"tools/run.sh", "run\n"}}),
          proposal(project.make_proposal({{"main.tex", "new main\n"}})),
          outside(project.folder() / "outside"), moved(project.folder() / "project-moved") {
        auto root = project.root();
        git(root, {"update-index", "--chmod=+x", "tools/run.sh"});
        git(root, {"commit", "-q", "-m", "executable"});
        fs::copy(root, outside, fs::copy_options::recursive);
        testing::write_text(outside / "outside.sh", "outside\n");
        testing::write_text(outside / "main.tex", "outside main\n");
        git(outside, {"add", "outside.sh", "main.tex"});
        git(outside, {"update-index", "--chmod=+x", "outside.sh"});
        git(outside, {"commit", "-q", "-m", "outside"});
        before = read_tree(root);
        outside_before = testing::tree_snapshot(outside);
    }

    fs::path root() const { return project.root(); }

    void expect_outside_unchanged() const {
        EXPECT_EQ(testing::tree_snapshot(outside_now), outside_before)
            << "nothing outside is written or removed";
    }

    testing::ProposalProject project;
    Proposal proposal;
    fs::path outside, moved;
    fs::path outside_now = outside; // where the outside repository stands after a swap
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> outside_before;
};

struct Swap {
    const char* name;
    std::function<void(AcceptanceSwap&)> swap;
    std::function<std::string(const fs::path& root)> message;
};

std::vector<Swap> swaps() {
    return {
        {"the project path given to another repository",
         [](AcceptanceSwap& f) {
             fs::rename(f.root(), f.moved);
             fs::rename(f.outside, f.root());
             f.outside_now = f.root();
         },
         [](const fs::path& root) {
             return root.string() + ": moved or replaced during the history step; nothing was "
                                    "written there";
         }},
        {"the project path a link to another repository",
         [](AcceptanceSwap& f) {
             fs::rename(f.root(), f.moved);
             fs::create_directory_symlink(f.outside, f.root());
         },
         [](const fs::path& root) {
             return root.string() + ": " + ProjectHandle::k_project_folder_is_link;
         }},
        {"HEAD a link to another repository's",
         [](AcceptanceSwap& f) {
             fs::rename(f.root() / ".git/HEAD", f.root() / ".git/HEAD-moved");
             fs::create_symlink(f.outside / ".git/HEAD", f.root() / ".git/HEAD");
         },
         [](const fs::path& root) {
             return (root / ".git/HEAD").string() + ": Symlink operations are not supported";
         }},
    };
}

TEST(AcceptanceChecksSwap, TheHeldProjectAnswersUntilItsPathNamesAnother) {
    AcceptanceSwap fixture;
    auto root = fixture.root();
    auto handle = open_project_handle(root);
    ASSERT_TRUE(handle) << handle.error();
    auto target = read_git_target(*handle, root);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(*target, "refs/heads/main:Some(" + head_of(root) + ")");
    EXPECT_EQ(head_executable_paths(*handle, root), std::set<std::string>{"tools/run.sh"});

    for (const auto& swap : swaps()) {
        SCOPED_TRACE(swap.name);
        AcceptanceSwap swapped;
        auto at = swapped.root();
        auto opened = open_project_handle(at);
        ASSERT_TRUE(opened) << opened.error();
        swap.swap(swapped);
        auto read = read_git_target(*opened, at);
        ASSERT_FALSE(read) << "answered " << *read;
        EXPECT_EQ(read.error(), swap.message(at));
        // Best effort, but never another repository's bits.
        EXPECT_TRUE(head_executable_paths(*opened, at).empty());
        swapped.expect_outside_unchanged();
    }
}

// The comparison of the files walks the folder it is given: another tree at its path is never
// read, and the held one still compares equal.
TEST(AcceptanceChecksSwap, TheFilesAreComparedInTheHeldFolder) {
    AcceptanceSwap fixture;
    auto root = fixture.root();
    auto scanned = scan_workspace_files_with_hidden(root);
    ASSERT_TRUE(scanned) << scanned.error();
    auto held = Folder::open(root, Links::NoFollow);
    ASSERT_TRUE(held) << held.error();
    fs::rename(root, fixture.moved);
    fs::rename(fixture.outside, root);
    auto equal = project_files_with_hidden_equal(*held, root, *scanned);
    ASSERT_TRUE(equal) << equal.error();
    EXPECT_TRUE(*equal);
    auto other = scan_workspace_files_with_hidden(root);
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(*other, *scanned) << "the tree put at the path differs";
}

// Swapped once the merge is done, before the application checks the project: refused with what
// was found, and neither the project nor the outside repository gains anything.
TEST(AcceptanceChecksSwap, AnApplicationSwappedAfterItsMergeIsRefused) {
    for (const auto& swap : swaps()) {
        SCOPED_TRACE(swap.name);
        AcceptanceSwap fixture;
        auto root = fixture.root();
        auto head = head_of(root);
        set_apply_step_hook([&](ApplyStep step) {
            if (step == ApplyStep::Merged)
                swap.swap(fixture);
        });
        auto applied = run_operation(fixture.project, fixture.proposal, "proposal_apply");
        set_apply_step_hook(nullptr);
        ASSERT_FALSE(applied) << "applied: " << *applied;
        EXPECT_EQ(applied.error(), swap.message(root));
        fixture.expect_outside_unchanged();
        EXPECT_NE(testing::record_of(fixture.project, fixture.proposal).state, "applied");
        // The project's own files and branch are as they were.
        auto held = fs::exists(fixture.moved) ? fixture.moved : root;
        EXPECT_EQ(read_tree(held)["main.tex"], fixture.before["main.tex"]);
        auto aside = fixture.project.folder() / "git-moved";
        auto git_folder = fs::exists(aside) ? aside : held / ".git";
        EXPECT_EQ(testing::read_text(git_folder / "refs/heads/main"), head + "\n");
    }
}

// A repair whose merge meets the project path swapped: its comparison refuses instead of reading
// the tree put there.
TEST(AcceptanceChecksSwap, ARepairSwappedDuringItsMergeIsRefused) {
    for (const auto& swap : swaps()) {
        if (std::string(swap.name).find("project path") == std::string::npos)
            continue;
        SCOPED_TRACE(swap.name);
        AcceptanceSwap fixture;
        auto root = fixture.root();
        bool swapped = false;
        set_scratch_step_hook([&](ScratchStep step) {
            if (step == ScratchStep::Opened && !swapped) {
                swap.swap(fixture);
                swapped = true;
            }
        });
        auto repaired = run_operation(fixture.project, fixture.proposal, "proposal_repair");
        set_scratch_step_hook(nullptr);
        ASSERT_TRUE(swapped);
        ASSERT_FALSE(repaired) << "repaired: " << *repaired;
        EXPECT_EQ(repaired.error(), swap.message(root));
        fixture.expect_outside_unchanged();
        EXPECT_EQ(read_tree(fixture.moved), fixture.before);
    }
}

// A `.git` link is the user's own git layout, as a `.git` file is: the checks find the repository
// it names by discovery, as the history does. One put there after the entry opened the project
// leads to another branch or revision, which the target check refuses before anything is written.
TEST(AcceptanceChecksSwap, AGitLinkIsFollowedAsTheHistoryFollowsIt) {
    AcceptanceSwap fixture;
    auto root = fixture.root();
    auto outside_head = head_of(fixture.outside);
    fs::rename(root / ".git", fixture.project.folder() / "git-moved");
    fs::create_directory_symlink(fixture.outside / ".git", root / ".git");
    auto handle = open_project_handle(root);
    ASSERT_TRUE(handle) << handle.error();
    auto target = read_git_target(*handle, root);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(*target, "refs/heads/main:Some(" + outside_head + ")");
    EXPECT_EQ(head_executable_paths(*handle, root),
              (std::set<std::string>{"outside.sh", "tools/run.sh"}));
    fixture.expect_outside_unchanged();
}

TEST(AcceptanceChecksSwap, AGitLinkPutThereAfterTheMergeIsRefusedByTheTargetCheck) {
    AcceptanceSwap fixture;
    auto root = fixture.root();
    auto head = head_of(root);
    set_apply_step_hook([&](ApplyStep step) {
        if (step != ApplyStep::Merged)
            return;
        fs::rename(root / ".git", fixture.project.folder() / "git-moved");
        fs::create_directory_symlink(fixture.outside / ".git", root / ".git");
    });
    auto applied = run_operation(fixture.project, fixture.proposal, "proposal_apply");
    set_apply_step_hook(nullptr);
    ASSERT_FALSE(applied) << "applied: " << *applied;
    EXPECT_EQ(applied.error(), "Git target changed during merge; retry");
    fixture.expect_outside_unchanged();
    EXPECT_NE(testing::record_of(fixture.project, fixture.proposal).state, "applied");
    EXPECT_EQ(testing::read_text(fixture.project.folder() / "git-moved/refs/heads/main"),
              head + "\n");
}

// A project whose `.git` is a link to its git folder kept elsewhere applies as any other: the
// commit lands in the repository the link names, as the history's own steps record there.
TEST(AcceptanceChecksSwap, AProjectWithAGitLinkStillApplies) {
    AcceptanceSwap fixture;
    auto root = fixture.root();
    auto kept = fixture.project.folder() / "git-kept";
    fs::rename(root / ".git", kept);
    fs::create_directory_symlink(kept, root / ".git");
    auto head = head_of(root);
    auto applied = run_operation(fixture.project, fixture.proposal, "proposal_apply");
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(testing::read_text(root / "main.tex"), "new main\n");
    EXPECT_NE(head_of(root), head) << "the application is recorded";
    EXPECT_EQ(testing::record_of(fixture.project, fixture.proposal).state, "applied");
    fixture.expect_outside_unchanged();
}

} // namespace
} // namespace quillora

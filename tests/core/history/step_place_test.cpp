// The place a history step begins with holds for the whole step: a `.git` swapped for a link to
// another repository during a keep, a restore or a snapshot is found against the beginning (not
// against a place noted afresh), the other repository receives nothing, a change found after
// the step's first write into `.git` is answered as such, and the history state is saved through
// the step's own opening of the project, never into a folder that took the project's path.
#include "core/history/history_repository.hpp"
#include "core/history/labels.hpp"
#include "core/history/project_access.hpp"
#include "core/history/recording.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/restore.hpp"
#include "core/history/snapshots.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/services/history_routing.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::write_bytes;

constexpr const char* k_outside = "OUTSIDE";

std::string head_of(const fs::path& folder) {
    return git(folder, {"rev-parse", "HEAD"}).output;
}

// A project with a history and a change since its first version, and another repository beside
// it.
class StepPlace : public ::testing::Test {
  public:
    void SetUp() override {
        write_bytes(project / "main.tex", "main\n");
        write_bytes(project / "b/one.tex", "one\n");
        ASSERT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));
        first = head_of(project);
        first.pop_back();
        write_bytes(project / "main.tex", "main changed\n");
        write_bytes(other / "main.tex", std::string(k_outside) + " main\n");
        testing::git_init(other);
        EXPECT_EQ(git(other, {"add", "-A"}).exit_code, 0);
        EXPECT_EQ(git(other, {"commit", "-q", "-m", "theirs"}).exit_code, 0);
        other_before = testing::tree_snapshot(other);
    }
    void TearDown() override {
        set_recording_hook({});
        set_label_hook({});
        set_place_noting_hook({});
    }

    // Swaps `.git` for a link to the other repository's.
    void swap_git() {
        if (swapped)
            return;
        fs::rename(project / ".git", project / ".git.away");
        fs::create_directory_symlink(other / ".git", project / ".git");
        swapped = true;
    }
    void undo_git() {
        if (!swapped)
            return;
        fs::remove(project / ".git");
        fs::rename(project / ".git.away", project / ".git");
        swapped = false;
    }

    testing::TempDir dir;
    fs::path project = dir / "p";
    fs::path other = dir / "other";
    std::string first;
    std::map<std::string, std::string> other_before;
    bool swapped = false;
    int keeps = 0;
};

// A step whose `.git` is swapped: it runs once, the swap at a moment of its recording.
struct SwapStep {
    std::string name;
    std::function<std::string(StepPlace&)> run; // the failure text, empty on success
    int recording;                              // the recording of the step swapped in
};

const std::vector<SwapStep>& swap_steps() {
    static const std::vector<SwapStep> steps = {
        {"keep",
         [](StepPlace& f) {
             // A content the history does not hold yet: one it holds already makes no commit.
             std::string kept = "kept " + std::to_string(f.keeps) + "\n";
             FilePatch patch{{"main.tex", Bytes(kept.begin(), kept.end())}};
             return testing::error_text(record_accepted_in_history(
                 f.project, "3f1c4a52-9d1e-4c43-8a43-7c7e0d5b1a" + std::to_string(10 + f.keeps++),
                 patch, {}, std::nullopt));
         },
         1},
        {"snapshot",
         [](StepPlace& f) {
             write_bytes(f.project / "main.tex", "snapshot " + std::to_string(f.keeps++) + "\n");
             return testing::error_text(snapshot_history(f.project, "docs(history): mine"));
         },
         1},
        // The restore's own recording follows that of its checkpoint.
        {"restore",
         [](StepPlace& f) {
             // A change since the last snapshot: the checkpoint records it first.
             write_bytes(f.project / "main.tex", "restore " + std::to_string(f.keeps++) + "\n");
             return testing::error_text(restore_history(f.project, f.first));
         },
         2},
    };
    return steps;
}

// Each moment of the commit, and whether the answer says that the step had written into the
// repository before the change was found. From IndexReplaced on, the step's last commit is
// published in the project's repository before the swap: the step is done, and says so.
// The moments named "...Writing" fall between the last check of the place and the write
// that follows it: the write goes through the git folder the step holds, never into the
// repository that took its path.
const std::pair<RecordingStep, bool> k_swap_moments[] = {
    {RecordingStep::Captured, false},      {RecordingStep::Checking, false},
    {RecordingStep::LockTaken, true},      {RecordingStep::BlobsWriting, true},
    {RecordingStep::CommitWriting, true},  {RecordingStep::CommitCreated, true},
    {RecordingStep::IndexWriting, true},   {RecordingStep::TemporaryIndex, true},
    {RecordingStep::BranchLocking, true},  {RecordingStep::BranchWriting, true},
    {RecordingStep::BranchMoved, true},    {RecordingStep::IndexReplacing, false},
    {RecordingStep::IndexReplaced, false}, {RecordingStep::LockReleased, false},
};

// A row: the index of the step in swap_steps() and of the moment in k_swap_moments. The
// recording hook belongs to the whole process, so each row is a test of its own (ctest runs each
// in its own process), on a project of its own.
class StepPlaceSwaps : public StepPlace,
                       public ::testing::WithParamInterface<std::tuple<std::size_t, std::size_t>> {
};

TEST_P(StepPlaceSwaps, AGitSwappedDuringAKeepARestoreOrASnapshotReceivesNothing) {
    const auto& step = swap_steps().at(std::get<0>(GetParam()));
    const auto [moment, after_writes] = k_swap_moments[std::get<1>(GetParam())];
    int recordings = 0;
    std::string reached;
    set_recording_hook([&, moment = moment, wanted = step.recording](RecordingStep at) {
        reached += std::to_string(static_cast<int>(at)) + " ";
        if (at == RecordingStep::Captured)
            ++recordings;
        if (at == moment && recordings == wanted)
            swap_git();
    });
    auto head_before = head_of(project);
    auto error = step.run(*this);
    set_recording_hook({});
    ASSERT_TRUE(swapped) << reached << error;
    undo_git();
    // The index lock is removed through the git folder the step holds, also after a swap.
    EXPECT_FALSE(fs::exists(project / ".git/index.lock"));
    bool published = moment == RecordingStep::IndexReplacing ||
                     moment == RecordingStep::IndexReplaced ||
                     moment == RecordingStep::LockReleased;
    if (published) {
        EXPECT_TRUE(error.empty()) << error;
        EXPECT_NE(head_of(project), head_before) << "the commit is the project's";
    } else {
        EXPECT_FALSE(error.empty());
    }
    // A check that reads the other repository and fails is answered as the place's
    // change, never as the other repository's state.
    if (!error.empty()) {
        EXPECT_NE(error.find("moved or replaced during the history step"), std::string::npos)
            << error;
    }
    bool says_written = error.find(k_written_before_found) != std::string::npos;
    EXPECT_EQ(says_written, after_writes) << error;
    // Every write went through the git folder the step held, and the answer says so.
    EXPECT_EQ(error.find(k_written_held_only) != std::string::npos, after_writes) << error;
    EXPECT_EQ(testing::tree_snapshot(other), other_before)
        << "the other repository received nothing";
    EXPECT_FALSE(fs::exists(other / ".codexorvel"));
    EXPECT_EQ(git(project, {"log", "--all", "-p"}).output.find(k_outside), std::string::npos);
    // Undone, the project's own history goes on.
    auto again = snapshot_history(project, "docs(history): after");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(testing::tree_snapshot(other), other_before);
    testing::expect_repository_sound(project);
}

INSTANTIATE_TEST_SUITE_P(StepPlace, StepPlaceSwaps,
                         ::testing::Combine(::testing::Range(std::size_t{0}, swap_steps().size()),
                                            ::testing::Range(std::size_t{0},
                                                             std::size(k_swap_moments))),
                         [](const ::testing::TestParamInfo<StepPlaceSwaps::ParamType>& info) {
                             // "restore", the moment RecordingStep 4 -> "restore_at_step_4"
                             const std::size_t step = std::get<0>(info.param);
                             const std::size_t moment = std::get<1>(info.param);
                             return swap_steps().at(step).name + "_at_step_" +
                                    std::to_string(static_cast<int>(k_swap_moments[moment].first));
                         });

// Two operations pending, `.git` swapped once the first is published: the step stops before the
// second and says that it had written into the repository, never that nothing was written.
TEST_F(StepPlace, ASwapAfterAPublishedOperationIsAnsweredAsWritten) {
    auto keep = [&](const std::string& id, const std::string& text) {
        FilePatch patch{{"main.tex", Bytes(text.begin(), text.end())}};
        return record_accepted_in_history(project, id, patch, {}, std::nullopt);
    };
    // The first is left pending by an index another git holds.
    write_bytes(project / ".git/index.lock", "");
    ASSERT_FALSE(keep("6a1c4a52-9d1e-4c43-8a43-7c7e0d5b1a01", "first\n"));
    fs::remove(project / ".git/index.lock");
    auto head_before = head_of(project);
    set_recording_hook([&](RecordingStep at) {
        if (at == RecordingStep::LockReleased)
            swap_git();
    });
    auto kept = keep("6a1c4a52-9d1e-4c43-8a43-7c7e0d5b1a02", "second\n");
    set_recording_hook({});
    ASSERT_TRUE(swapped);
    undo_git();
    ASSERT_FALSE(kept);
    EXPECT_NE(kept.error().find(k_written_before_found), std::string::npos) << kept.error();
    EXPECT_NE(head_of(project), head_before) << "the first operation is the project's";
    EXPECT_EQ(testing::tree_snapshot(other), other_before);
}

// A repository opened while a link to another stood at the project's path is refused, and the
// answer names the project's own git folder, never the folder the link led to.
TEST_F(StepPlace, ARepositoryFoundThroughALinkIsNamedByTheProjectsOwnPath) {
    auto place = note_repository_place(project);
    ASSERT_TRUE(place) << place.error();
    fs::rename(project, dir / "p.away");
    fs::create_directory_symlink(other, project);
    auto repo = open_history_repo(project);
    fs::remove(project);
    fs::rename(dir / "p.away", project);
    ASSERT_TRUE(repo) << repo.error();
    auto checked = check_repository_place(*place, repo->get());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), place->git_folder.string() +
                                   ": moved or replaced during the history step; nothing was "
                                   "written there");
    EXPECT_EQ(checked.error().find(other.string()), std::string::npos) << checked.error();
}

// A link put at the project's path only while a step looks for the project's repository by that
// path, to another repository or to a folder inside a repository above the project: the step
// never notes the repository found there as its own, and the answer names the project. The
// project's own ".git" is its repository's folder; a file naming nothing (which ends git's search
// there too); a folder whose "config" and "gitdir" are pipes, which the check never opens (a step
// that waits on one ends the test program through the alarm); a folder whose "commondir" cannot
// be followed (naming nothing, a bare name, too long, holding a NUL: each ends libgit2's search
// with an error); a worktree's folder whose "commondir" names the folder that holds its objects;
// or none, the project folder itself holding a repository's files.
TEST_F(StepPlace, ARepositoryFoundThroughALinkIsNeverNotedAsTheProjects) {
    testing::HangAlarm alarm(300);
    auto inside = dir / "sib";
    fs::create_directories(inside);
    testing::write_text(inside / "main.tex", "beside\n");
    auto bare = dir / "bare.git";
    ASSERT_EQ(git(dir.path(), {"init", "-q", "--bare", bare.string()}).exit_code, 0);
    fs::create_directories(dir / "common/objects");
    fs::create_directories(dir / "common/refs");
    enum class OwnGit {
        Repository,
        FileNamingNothing,
        PipesInside,
        Common,
        Worktree,
        FolderItself
    };
    struct Row {
        fs::path target;
        OwnGit own;
        const char* name;
        std::string common = {};
    };
    for (const auto& row :
         {Row{other, OwnGit::Repository, "another repository"},
          Row{bare, OwnGit::Repository, "a bare repository"},
          Row{inside, OwnGit::Repository, "inside the repository above"},
          Row{inside, OwnGit::FileNamingNothing, "inside, .git a file"},
          Row{other, OwnGit::PipesInside, "another, pipes in .git"},
          Row{inside, OwnGit::Common, "commondir naming nothing", "../missing\n"},
          Row{inside, OwnGit::Common, "commondir a bare name", "missing\n"},
          Row{inside, OwnGit::Common, "commondir too long", std::string(5000, 'a')},
          Row{inside, OwnGit::Common, "commondir with a NUL",
              std::string("../missing\0../../common", 23)},
          Row{inside, OwnGit::Worktree, "inside, .git a worktree's"},
          Row{inside, OwnGit::FolderItself, "inside, the folder a repository"}}) {
        SCOPED_TRACE(row.name);
        if (row.target == inside && !fs::exists(dir / ".git"))
            testing::git_init(dir.path());
        switch (row.own) {
        case OwnGit::Repository:
            break;
        case OwnGit::FileNamingNothing:
            fs::rename(project / ".git", dir / "git.away");
            testing::write_text(project / ".git", "gitdir: " + (dir / "gone").string() + "\n");
            break;
        case OwnGit::PipesInside:
            fs::rename(project / ".git/config", dir / "config.away");
            ASSERT_EQ(::mkfifo((project / ".git/config").c_str(), 0600), 0);
            ASSERT_EQ(::mkfifo((project / ".git/gitdir").c_str(), 0600), 0);
            break;
        case OwnGit::Common:
            testing::write_text(project / ".git/commondir", row.common);
            break;
        case OwnGit::Worktree:
            fs::rename(project / ".git", dir / "git.away");
            testing::write_text(project / ".git/HEAD", "ref: refs/heads/main\n");
            testing::write_text(project / ".git/commondir", "../../common\n");
            break;
        case OwnGit::FolderItself:
            fs::rename(project / ".git", dir / "git.away");
            testing::write_text(project / "HEAD", "ref: refs/heads/main\n");
            fs::create_directories(project / "objects");
            fs::create_directories(project / "refs");
            break;
        }
        std::vector<PlaceNotingStep> reached;
        set_place_noting_hook([&](PlaceNotingStep step) {
            reached.push_back(step);
            if (step == PlaceNotingStep::ProjectOpened) {
                fs::rename(project, dir / "p.away");
                fs::create_directory_symlink(row.target, project);
            } else {
                fs::remove(project);
                fs::rename(dir / "p.away", project);
            }
        });
        auto place = note_repository_place(project);
        set_place_noting_hook({});
        ASSERT_EQ(reached, (std::vector<PlaceNotingStep>{PlaceNotingStep::ProjectOpened,
                                                         PlaceNotingStep::RepositoryFound}));
        ASSERT_FALSE(place) << place->git_folder;
        EXPECT_EQ(place.error(), project.string() + ": moved or replaced during the history step; "
                                                    "nothing was written there");
        switch (row.own) {
        case OwnGit::Repository:
            break;
        case OwnGit::FileNamingNothing:
        case OwnGit::Worktree:
            fs::remove_all(project / ".git");
            fs::rename(dir / "git.away", project / ".git");
            break;
        case OwnGit::PipesInside:
            fs::remove(project / ".git/gitdir");
            fs::remove(project / ".git/config");
            fs::rename(dir / "config.away", project / ".git/config");
            break;
        case OwnGit::Common:
            fs::remove(project / ".git/commondir");
            break;
        case OwnGit::FolderItself:
            for (const char* name : {"HEAD", "objects", "refs"})
                fs::remove_all(project / name);
            fs::rename(dir / "git.away", project / ".git");
            break;
        }
        // Once nothing moves, the project's own repository is noted.
        auto settled = note_repository_place(project);
        ASSERT_TRUE(settled) << settled.error();
        EXPECT_EQ(settled->git_folder, project / ".git");
    }
    EXPECT_EQ(testing::tree_snapshot(other), other_before);
}

// Where nothing moves, the repository git finds is the step's in every ordinary layout: the
// project's own, one above it, a linked worktree's, a git folder kept apart (a ".git" file naming
// it, as a submodule's does), a bare repository the project lies in, and a git folder that is the
// project folder itself.
TEST_F(StepPlace, EveryOrdinaryLayoutNotesTheRepositoryGitFinds) {
    testing::HangAlarm alarm(300);
    ASSERT_EQ(git(project, {"worktree", "add", "-q", (dir / "wt").string()}).exit_code, 0);
    ASSERT_EQ(git(dir.path(), {"init", "-q", "--separate-git-dir", (dir / "kept.git").string(),
                               (dir / "apart").string()})
                  .exit_code,
              0);
    ASSERT_EQ(git(dir.path(), {"init", "-q", "--bare", (dir / "bare.git").string()}).exit_code, 0);
    fs::create_directories(dir / "bare.git/inside");
    fs::create_directories(project / "b/deeper");
    struct Layout {
        fs::path folder;
        fs::path git_folder;
    };
    for (const auto& layout :
         {Layout{project, project / ".git"}, Layout{project / "b/deeper", project / ".git"},
          Layout{dir / "wt", project / ".git/worktrees/wt"},
          Layout{dir / "apart", dir / "kept.git"},
          Layout{dir / "bare.git/inside", dir / "bare.git"},
          Layout{dir / "bare.git", dir / "bare.git"}}) {
        SCOPED_TRACE(layout.folder.string());
        auto place = note_repository_place(layout.folder);
        ASSERT_TRUE(place) << place.error();
        EXPECT_EQ(fs::canonical(place->git_folder), fs::canonical(layout.git_folder));
    }
}

// A project with no repository of its own below one that has: a ".git" in it that holds no
// repository (an empty folder, a dangling link, a pipe) is passed over, as git passes over it,
// and the repository above is the step's.
TEST_F(StepPlace, AGitEntryThatHoldsNoRepositoryIsPassedOver) {
    testing::HangAlarm alarm(300);
    testing::git_init(dir.path());
    auto below = dir / "below";
    fs::create_directories(below / ".git");
    testing::write_text(below / "main.tex", "below\n");
    for (const char* entry : {"an empty folder", "a dangling link", "a pipe"}) {
        SCOPED_TRACE(entry);
        if (std::string(entry) == "a dangling link") {
            fs::remove(below / ".git");
            fs::create_directory_symlink(dir / "nowhere", below / ".git");
        } else if (std::string(entry) == "a pipe") {
            fs::remove(below / ".git");
            ASSERT_EQ(::mkfifo((below / ".git").c_str(), 0600), 0);
        }
        auto place = note_repository_place(below);
        ASSERT_TRUE(place) << place.error();
        EXPECT_EQ(place->git_folder, dir / ".git");
    }
}

// A label's tag written or deleted with `.git` swapped for a link to another repository at each
// moment of the step, the other repository holding a tag of the same name: it gains and loses
// nothing. Before the last check the step refuses; after it, the tag is written or deleted through
// the git folder the step holds (the project's), and the answer says so.
TEST_F(StepPlace, AGitSwappedDuringALabelStepReceivesNothing) {
    auto tags_of = [](const fs::path& folder) {
        return git(folder, {"for-each-ref", "--format=%(refname) %(objectname)", "refs/tags"})
            .output;
    };
    ASSERT_EQ(git(other, {"tag", "v1"}).exit_code, 0);
    ASSERT_EQ(git(other, {"tag", "theirs"}).exit_code, 0);
    enum class Kind { Add, RemoveLoose, RemovePacked };
    const std::pair<Kind, const char*> kinds[] = {
        {Kind::Add, "add"}, {Kind::RemoveLoose, "remove"}, {Kind::RemovePacked, "remove packed"}};
    const std::pair<LabelStep, bool> moments[] = {
        {LabelStep::Checked, false}, {LabelStep::Writing, true}, {LabelStep::Written, true}};
    for (const auto& [kind, kind_name] : kinds) {
        if (kind == Kind::RemovePacked) {
            ASSERT_EQ(git(other, {"pack-refs", "--all"}).exit_code, 0);
            // A tag of its own stays packed beside the one removed.
            ASSERT_EQ(git(project, {"tag", "mine", first}).exit_code, 0);
        }
        auto before = testing::tree_snapshot(other);
        auto other_tags = tags_of(other);
        for (const auto& [moment, after_check] : moments) {
            SCOPED_TRACE(std::string(kind_name) + " at moment " +
                         std::to_string(static_cast<int>(moment)));
            bool adding = kind == Kind::Add;
            if (!adding) {
                ASSERT_TRUE(add_history_label(project, first, "v1"));
                if (kind == Kind::RemovePacked) {
                    ASSERT_EQ(git(project, {"pack-refs", "--all"}).exit_code, 0);
                }
            }
            set_label_hook([&, moment = moment](LabelStep at) {
                if (at == moment)
                    swap_git();
            });
            auto done = adding ? add_history_label(project, first, "v1")
                               : remove_history_label(project, "v1");
            set_label_hook({});
            ASSERT_TRUE(swapped);
            undo_git();
            auto error = testing::error_text(done);
            EXPECT_NE(error.find("moved or replaced during the history step"), std::string::npos)
                << error;
            EXPECT_EQ(error.find(k_written_held_only) != std::string::npos, after_check) << error;
            EXPECT_EQ(error.find("nothing was written there") != std::string::npos, !after_check)
                << error;
            EXPECT_EQ(testing::tree_snapshot(other), before) << "the other repository is as it was";
            EXPECT_EQ(tags_of(other), other_tags);
            // The project's own tag was written or deleted once the last check had passed.
            bool tagged =
                git(project, {"rev-parse", "-q", "--verify", "refs/tags/v1"}).exit_code == 0;
            EXPECT_EQ(tagged, adding == after_check);
            EXPECT_FALSE(fs::exists(project / ".git/refs/tags/v1.lock"));
            EXPECT_FALSE(fs::exists(project / ".git/packed-refs.lock"));
            for (const auto& entry : fs::directory_iterator(project / ".git")) {
                EXPECT_FALSE(entry.path().filename().string().starts_with("quillora-step-"))
                    << entry.path();
            }
            if (kind == Kind::RemovePacked) {
                EXPECT_EQ(git(project, {"rev-parse", "mine"}).output, first + "\n");
            }
            if (tagged) {
                ASSERT_EQ(git(project, {"tag", "-d", "v1"}).exit_code, 0);
            }
            testing::expect_repository_sound(project);
        }
    }
}

// A recording killed once its branch moved leaves its lock and its temporary index; the next step
// settles them with `.git` swapped for a link to another repository just before, which holds files
// of the very same names: they stay as they were, the project's are settled through the git folder
// the step holds, and the answer says the place changed after the step wrote into its own.
TEST_F(StepPlace, TheRecoveryOfAnInterruptedRecordingGoesThroughTheHeldGitFolder) {
    write_bytes(project / "main.tex", "interrupted\n");
    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        set_recording_hook([](RecordingStep at) {
            if (at == RecordingStep::IndexReplacing)
                ::_exit(42);
        });
        auto made = snapshot_history(project, "docs(history): interrupted");
        ::_exit(made ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(project / ".git")) {
        auto name = entry.path().filename().string();
        if (name == "index.lock" || name.ends_with(".tmp"))
            left.push_back(entry.path());
    }
    ASSERT_EQ(left.size(), 2u);
    for (const auto& path : left)
        fs::copy_file(path, other / ".git" / path.filename());
    other_before = testing::tree_snapshot(other);
    set_recording_hook([&](RecordingStep at) {
        if (at == RecordingStep::Recovering)
            swap_git();
    });
    auto settled = snapshot_history(project, "docs(history): after");
    set_recording_hook({});
    ASSERT_TRUE(swapped);
    undo_git();
    auto error = testing::error_text(settled);
    EXPECT_NE(error.find(k_written_held_only), std::string::npos) << error;
    EXPECT_EQ(testing::tree_snapshot(other), other_before) << "the other repository is as it was";
    for (const auto& path : left)
        EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_EQ(git(project, {"show", "HEAD:main.tex"}).output, "interrupted\n");
    testing::expect_repository_sound(project);
    ASSERT_TRUE(snapshot_history(project, "docs(history): again"));
    EXPECT_EQ(testing::tree_snapshot(other), other_before);
}

// The project's path taken by another real folder while the step runs: the step fails, and the
// state it saves on the way goes through the step's own opening of the project, which finds its
// folder moved: nothing is saved into the folder that took the path, and the project keeps the
// operation it captured before the swap.
TEST_F(StepPlace, TheStateIsSavedThroughTheStepsOwnOpening) {
    fs::path away = dir / "p.away";
    bool moved = false;
    set_recording_hook([&](RecordingStep at) {
        if (at != RecordingStep::Checking || moved)
            return;
        fs::rename(project, away);
        fs::rename(other, project);
        moved = true;
    });
    auto made = snapshot_history(project, "docs(history): mine");
    set_recording_hook({});
    ASSERT_TRUE(moved);
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find("moved or replaced"), std::string::npos) << made.error();
    EXPECT_FALSE(fs::exists(project / ".codexorvel")) << "nothing saved in the other folder";
    auto state = testing::read_text(away / ".codexorvel/history-state.json");
    EXPECT_NE(state.find("docs(history): mine"), std::string::npos) << state;
    fs::rename(project, other);
    EXPECT_EQ(testing::tree_snapshot(other), other_before);
}

// The project folder, or its `.git`, swapped for another repository's between the command's
// entry (which began the step) and the snapshot: the snapshot is refused against the entry's
// beginning, and neither repository receives anything.
TEST_F(StepPlace, ASwapBetweenTheEntryAndTheSnapshotIsRefused) {
    testing::TestBackend backend{dir / "backend"};
    auto registered = register_project(backend.backend, project);
    ASSERT_TRUE(registered) << registered.error();
    struct Swap {
        std::string name;
        fs::path from, to; // `to` takes `from`'s place; `from` is kept at `away`
        fs::path away;
    };
    const std::vector<Swap> swaps = {
        {"project folder", project, other, dir / "p.away"},
        {".git", project / ".git", other / ".git", project / ".git.away"},
    };
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.name);
        auto head_before = head_of(project);
        bool done = false;
        set_history_route_hook([&] {
            fs::rename(swap.from, swap.away);
            fs::rename(swap.to, swap.from);
            done = true;
        });
        auto answer = run_history_operation(backend.backend, registered->id, registered->root,
                                            "history_snapshot", {{"message", "docs: mine"}});
        set_history_route_hook({});
        ASSERT_TRUE(done);
        fs::rename(swap.from, swap.to);
        fs::rename(swap.away, swap.from);
        auto error = testing::error_of(answer);
        EXPECT_NE(error.find("moved or replaced during the history step"), std::string::npos)
            << error;
        EXPECT_TRUE(testing::tree_snapshot(other) == other_before) << "the other received nothing";
        EXPECT_EQ(head_of(project), head_before);
    }
    // Put back, the project's own history goes on.
    auto again = run_history_operation(backend.backend, registered->id, registered->root,
                                       "history_snapshot", {{"message", "docs: after"}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(git(project, {"log", "-1", "--format=%s"}).output.find("docs: after"),
              std::string::npos);
    testing::expect_repository_sound(project);
}

} // namespace
} // namespace quillora

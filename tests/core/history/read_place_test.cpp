// The history's reads hold to the place they began with: a `.git` swapped for a link to another
// repository, or the project's path swapped for a link to another folder, between the beginning
// of a read and its reads never makes it answer the other repository's versions, files, labels or
// state: the read fails with the place's change, or answers the project's own. A swap undone
// before the read ends changes nothing at all, for the reads go through the git folder held open.
#include "core/history/history_reading.hpp"
#include "core/history/history_repository.hpp"
#include "core/history/history_state.hpp"
#include "core/history/labels.hpp"
#include "core/history/project_access.hpp"
#include "core/history/project_files.hpp"
#include "core/history/queries.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/status.hpp"
#include "core/history/storage/held_reads.hpp"
#include "core/history/storage/index_lock.hpp"
#include "core/projects/tree_scan.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::write_bytes;

constexpr const char* k_outside_text = "OUTSIDE";
constexpr const char* k_place_changed = "moved or replaced during the history step";

std::string head_text_of(const fs::path& folder) {
    auto id = git(folder, {"rev-parse", "HEAD"}).output;
    return id.substr(0, id.find('\n'));
}

// An answer as text: the failure as "error: <text>".
template <class T>
std::string shown(const Result<T>& result, std::function<std::string(const T&)> text) {
    return result ? text(*result) : "error: " + result.error();
}

// A project with two versions and a label, and beside it another repository with a version, a
// label and a merge under way of its own, whose every answer differs from the project's.
class ReadPlace : public ::testing::Test {
  public:
    enum class Swap { Git, ProjectPath };

    void SetUp() override {
        write_bytes(project / "main.tex", "main\n");
        write_bytes(project / "b/one.tex", "one\n");
        ASSERT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));
        first = head_text_of(project);
        write_bytes(project / "main.tex", "main changed\n");
        ASSERT_TRUE(snapshot_history(project, "docs(history): second"));
        second = head_text_of(project);
        ASSERT_TRUE(add_history_label(project, first, "v1"));
        write_bytes(other / "main.tex", std::string(k_outside_text) + " main\n");
        write_bytes(other / "b/one.tex", std::string(k_outside_text) + " one\n");
        testing::git_init(other);
        EXPECT_EQ(git(other, {"add", "-A"}).exit_code, 0);
        EXPECT_EQ(
            git(other, {"commit", "-q", "-m", std::string(k_outside_text) + " theirs"}).exit_code,
            0);
        EXPECT_EQ(git(other, {"tag", "theirs"}).exit_code, 0);
        write_bytes(other / ".git/MERGE_HEAD", head_text_of(other) + "\n");
        other_before = testing::tree_snapshot(other);
    }
    void TearDown() override { set_history_read_hook({}); }

    void swap(Swap kind) {
        if (swapped)
            return;
        if (kind == Swap::Git) {
            fs::rename(project / ".git", project / ".git.away");
            fs::create_directory_symlink(other / ".git", project / ".git");
        } else {
            fs::rename(project, dir / "p.away");
            fs::create_directory_symlink(other, project);
        }
        swapped = kind;
    }
    void undo() {
        if (!swapped)
            return;
        if (*swapped == Swap::Git) {
            fs::remove(project / ".git");
            fs::rename(project / ".git.away", project / ".git");
        } else {
            fs::remove(project);
            fs::rename(dir / "p.away", project);
        }
        swapped.reset();
    }

    testing::TempDir dir;
    fs::path project = dir / "p";
    fs::path other = dir / "other";
    std::string first, second;
    std::map<std::string, std::string> other_before;
    std::optional<Swap> swapped;
};

struct ReadCommand {
    const char* name;
    std::function<std::string(const ReadPlace&)> run;
    bool held_only = true; // reads nothing but the repository (no file of the work tree)
};

const std::vector<ReadCommand>& read_commands() {
    static const std::vector<ReadCommand> commands = {
        {"history_status",
         [](const ReadPlace& f) {
             return shown<Json>(read_history_status(f.project),
                                [](const Json& status) { return status.dump(); });
         }},
        {"history_list",
         [](const ReadPlace& f) {
             return shown<std::vector<SnapshotInfo>>(
                 history_log(f.project, 50, 0), [](const std::vector<SnapshotInfo>& log) {
                     std::string text;
                     for (const auto& info : log)
                         text += snapshot_info_to_json(info).dump() + "\n";
                     return text;
                 });
         }},
        {"history_diff",
         [](const ReadPlace& f) {
             return shown<std::vector<FileDiff>>(diff_snapshots(f.project, f.first, f.second),
                                                 [](const std::vector<FileDiff>& diffs) {
                                                     std::string text;
                                                     for (const auto& diff : diffs)
                                                         text +=
                                                             file_diff_to_json(diff).dump() + "\n";
                                                     return text;
                                                 });
         }},
        {"history_file_at",
         [](const ReadPlace& f) {
             return shown<std::string>(file_at_snapshot(f.project, f.second, "main.tex"),
                                       [](const std::string& text) { return text; });
         }},
        {"the work tree against HEAD",
         [](const ReadPlace& f) {
             return shown<FileMap>(load_history_worktree(f.project), [](const FileMap& files) {
                 std::string text;
                 for (const auto& [path, bytes] : files)
                     text += path + ": " + std::string(bytes.begin(), bytes.end());
                 return text;
             });
         },
         false},
    };
    return commands;
}

TEST_F(ReadPlace, ASwapBetweenTheBeginningAndTheReadsNeverAnswersTheOtherRepository) {
    // The moment of the swap, and the moment it is undone (none: after the read).
    const std::pair<HistoryReadStep, std::optional<HistoryReadStep>> moments[] = {
        {HistoryReadStep::Begun, std::nullopt},
        {HistoryReadStep::Opened, std::nullopt},
        {HistoryReadStep::Begun, HistoryReadStep::Read},
        {HistoryReadStep::Opened, HistoryReadStep::Read},
    };
    const std::pair<Swap, const char*> kinds[] = {{Swap::Git, ".git"},
                                                  {Swap::ProjectPath, "the project's path"}};
    auto other_head = head_text_of(other);
    for (const auto& command : read_commands()) {
        auto own = command.run(*this);
        ASSERT_FALSE(own.starts_with("error: ")) << command.name << ": " << own;
        for (const auto& [kind, kind_name] : kinds) {
            for (const auto& [at, back] : moments) {
                SCOPED_TRACE(std::string(command.name) + ", " + kind_name + " swapped at " +
                             std::to_string(static_cast<int>(at)) + ", undone at " +
                             (back ? std::to_string(static_cast<int>(*back)) : "the end"));
                bool reached = false;
                set_history_read_hook([&, kind = kind, at = at, back = back](HistoryReadStep step) {
                    if (step == at && !reached) {
                        reached = true;
                        swap(kind);
                    } else if (back && step == *back) {
                        undo();
                    }
                });
                auto answer = command.run(*this);
                set_history_read_hook({});
                undo();
                ASSERT_TRUE(reached);
                bool honest = answer.starts_with("error: ") &&
                              answer.find(k_place_changed) != std::string::npos;
                EXPECT_TRUE(answer == own || honest) << answer;
                EXPECT_EQ(answer.find(k_outside_text), std::string::npos) << answer;
                EXPECT_EQ(answer.find(other_head), std::string::npos) << answer;
                EXPECT_EQ(answer.find("theirs"), std::string::npos) << answer;
                EXPECT_EQ(answer.find("merge"), std::string::npos) << answer;
                // Read through the git folder held open, a swap of `.git` undone before the read
                // ends leaves the answer the project's own (a read of the work tree, which goes
                // by path, may find the swap after it and say so).
                if (command.held_only && kind == Swap::Git && at == HistoryReadStep::Opened &&
                    back) {
                    EXPECT_EQ(answer, own);
                }
                EXPECT_EQ(testing::tree_snapshot(other), other_before);
                EXPECT_EQ(command.run(*this), own) << "the project reads as before";
            }
        }
    }
}

// The labels, HEAD and git's state files read through the held git folder answer as git has them:
// loose and packed labels (a packed one shadowed by a loose one of the same name), a label that is
// a tag object, and a merge under way.
TEST_F(ReadPlace, HeldReadsAnswerAsGitHasThem) {
    ASSERT_EQ(git(project, {"tag", "-a", "-m", "annotated", "notes/a", second}).exit_code, 0);
    ASSERT_EQ(git(project, {"tag", "packed", second}).exit_code, 0);
    ASSERT_EQ(git(project, {"tag", "moved", first}).exit_code, 0);
    ASSERT_EQ(git(project, {"pack-refs", "--all"}).exit_code, 0);
    // A loose file written after the packing shadows the packed line.
    ASSERT_EQ(git(project, {"tag", "-f", "moved", second}).exit_code, 0);
    auto log = history_log(project, 50, 0);
    ASSERT_TRUE(log) << log.error();
    ASSERT_EQ(log->size(), 2u);
    auto labels = [&](std::size_t at) {
        auto names = (*log)[at].labels;
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ((*log)[0].id, second);
    EXPECT_EQ(labels(0), (std::vector<std::string>{"moved", "notes/a", "packed"}));
    EXPECT_EQ(labels(1), (std::vector<std::string>{"v1"}));

    auto quiet = read_history_status(project);
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_TRUE((*quiet)["blockedReason"].is_null()) << quiet->dump();
    write_bytes(project / ".git/MERGE_HEAD", first + "\n");
    auto merging = read_history_status(project);
    ASSERT_TRUE(merging) << merging.error();
    EXPECT_EQ((*merging)["blockedReason"],
              "History paused during a Git merge, rebase or other operation");
    fs::remove(project / ".git/MERGE_HEAD");
    ASSERT_EQ(git(project, {"checkout", "-q", "--detach"}).exit_code, 0);
    auto detached = read_history_status(project);
    ASSERT_TRUE(detached) << detached.error();
    EXPECT_EQ((*detached)["blockedReason"], "History paused: check out a branch before committing");
}

// Reads of HEAD through the held git folder against what git answers: an unborn branch, a
// symbolic chain, a detached HEAD, a branch only in the packed list, and odd tag names.
class HeldHeadReads : public ::testing::Test {
  protected:
    void SetUp() override {
        ensure_git_initialized();
        testing::git_init(project);
        write_bytes(project / "main.tex", "main\n");
    }
    std::string held_head() {
        auto folder = Folder::open(project / ".git", Links::Follow);
        if (!folder)
            return "error: " + folder.error();
        auto head = read_head_in(*folder);
        if (!head)
            return "error: " + head.error();
        return (head->branch ? *head->branch : std::string("detached")) + " " +
               (head->id ? oid_hex(*head->id) : std::string("unborn"));
    }
    std::string git_head() {
        auto branch = git(project, {"symbolic-ref", "-q", "--no-recurse", "HEAD"});
        auto id = git(project, {"rev-parse", "-q", "--verify", "HEAD"});
        auto first = [](const std::string& text) { return text.substr(0, text.find('\n')); };
        return (branch.exit_code == 0 ? first(branch.output) : std::string("detached")) + " " +
               (id.exit_code == 0 ? first(id.output) : std::string("unborn"));
    }
    testing::TempDir dir;
    fs::path project = dir / "p";
};

TEST_F(HeldHeadReads, AnUnbornBranchAnswersAsBefore) {
    EXPECT_EQ(held_head(), git_head());
    auto status = read_history_status(project);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE((*status)["blockedReason"].is_null()) << status->dump();
    auto log = history_log(project, 50, 0);
    ASSERT_TRUE(log) << log.error();
    EXPECT_TRUE(log->empty());
    ASSERT_EQ(git(project, {"add", "main.tex"}).exit_code, 0);
    status = read_history_status(project);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["blockedReason"],
              "History paused: commit or unstage externally staged changes first");
}

TEST_F(HeldHeadReads, HeadResolvesAsGitResolvesIt) {
    ASSERT_EQ(git(project, {"add", "main.tex"}).exit_code, 0);
    ASSERT_EQ(git(project, {"commit", "-q", "-m", "one"}).exit_code, 0);
    EXPECT_EQ(held_head(), git_head());
    ASSERT_EQ(git(project, {"pack-refs", "--all"}).exit_code, 0);
    EXPECT_EQ(held_head(), git_head());
    // A loose file written after the packing shadows the packed line.
    write_bytes(project / "main.tex", "main changed\n");
    ASSERT_EQ(git(project, {"commit", "-q", "-a", "-m", "two"}).exit_code, 0);
    EXPECT_EQ(held_head(), git_head());
    ASSERT_EQ(git(project, {"symbolic-ref", "refs/heads/alias", "refs/heads/main"}).exit_code, 0);
    ASSERT_EQ(git(project, {"symbolic-ref", "HEAD", "refs/heads/alias"}).exit_code, 0);
    EXPECT_EQ(held_head(), git_head());
    auto log = history_log(project, 50, 0);
    ASSERT_TRUE(log) << log.error();
    EXPECT_EQ(log->size(), 2u);
    ASSERT_EQ(git(project, {"symbolic-ref", "HEAD", "refs/heads/main"}).exit_code, 0);
    ASSERT_EQ(git(project, {"checkout", "-q", "-b", "odd/näme-@x"}).exit_code, 0);
    EXPECT_EQ(held_head(), git_head());
    ASSERT_EQ(git(project, {"checkout", "-q", "--detach"}).exit_code, 0);
    EXPECT_EQ(held_head(), git_head());
    log = history_log(project, 50, 0);
    ASSERT_TRUE(log) << log.error();
    EXPECT_EQ(log->size(), 2u);
    ASSERT_EQ(git(project, {"checkout", "-q", "--orphan", "fresh"}).exit_code, 0);
    EXPECT_EQ(held_head(), git_head());
    log = history_log(project, 50, 0);
    ASSERT_TRUE(log) << log.error();
    EXPECT_TRUE(log->empty());
}

// An interrupted first recording (its marker lock left on a branch without a commit yet) is
// settled through the held git folder: an unborn HEAD is no failure.
TEST_F(HeldHeadReads, RecoveryOnAnUnbornBranchSettles) {
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open(&raw, project.c_str()), 0);
    RepoHandle repo(raw);
    auto folder = Folder::open(project / ".git", Links::Follow);
    ASSERT_TRUE(folder) << folder.error();
    Operation operation{"op-unborn", "refs/heads/main", std::nullopt, "first", {}};
    write_bytes(project / ".git/index.lock", index_lock_marker(operation.id));
    auto guard = lock_history(project, nullptr);
    ASSERT_TRUE(guard) << guard.error();
    auto settled = finish_interrupted_recording(*guard, repo.get(), operation, &*folder);
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_FALSE(fs::exists(project / ".git/index.lock"));
}

// A HEAD the held folder cannot resolve (here: the packed list is a link, as git-new-workdir
// makes it) is never answered as a history without versions.
TEST_F(HeldHeadReads, AnUnreadableHeadIsNoEmptyHistory) {
    ASSERT_EQ(git(project, {"add", "main.tex"}).exit_code, 0);
    ASSERT_EQ(git(project, {"commit", "-q", "-m", "one"}).exit_code, 0);
    ASSERT_EQ(git(project, {"pack-refs", "--all"}).exit_code, 0);
    fs::rename(project / ".git/packed-refs", dir / "packed-refs");
    fs::create_symlink(dir / "packed-refs", project / ".git/packed-refs");
    ASSERT_EQ(git(project, {"rev-parse", "-q", "--verify", "HEAD"}).exit_code, 0);
    auto log = history_log(project, 50, 0);
    EXPECT_FALSE(log) << "answered " << log->size() << " versions";
}

} // namespace
} // namespace quillora

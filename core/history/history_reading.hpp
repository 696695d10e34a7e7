#pragma once

#include "core/history/repository_place.hpp"
#include "core/history/storage/git_support.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillora {

// The moments of a read of the history, for tests: the place noted (nothing opened yet), the
// repository opened and held (nothing read yet), everything read (the place not checked yet).
enum class HistoryReadStep { Begun, Opened, Read };

// Installs a hook called at each moment of every read of the history (tests only; null removes
// it). Set it while no read runs.
void set_history_read_hook(std::function<void(HistoryReadStep)> hook);

// The repository of one read of the history (the versions, a diff, a file at a version, the
// status, the work tree against HEAD), held to the place its step began with: the objects, the
// user's index, HEAD, the branch, the tags and git's state files are read through the git folder
// the step holds open (held_git_folder), never by the git folder's path, so a `.git` swapped for a
// link to another repository meanwhile is never read. What libgit2 still reads by path (the
// project's place in the work tree, the ignore rules, the files of the work tree) is trusted only
// when the place still holds once the read is done (answer). Without a held folder (a linked
// worktree's repository) everything is read by path and checked the same way. Not movable.
class HistoryReading {
  public:
    HistoryReading() = default;
    HistoryReading(const HistoryReading&) = delete;
    HistoryReading& operator=(const HistoryReading&) = delete;

    // Begins the read of `project`'s history: joins the step begun on it by this thread (or begins
    // one, noting the place), opens its repository and gives it the held object database. A link
    // at the project's path is refused with the place's text; a project whose place cannot be
    // noted otherwise fails as opening its repository fails ("Failed to open document repository:
    // ..."), as before. A repository that is not the one noted fails with the place's change
    // ("<path>: moved or replaced during the history step; nothing was written there").
    [[nodiscard]] Status begin(const std::filesystem::path& project);

    // Only after begin succeeded.
    git_repository* repo() const { return m_repo.get(); }
    // The place the read's step began with, its project opening among it. Only after begin
    // succeeded.
    const RepositoryPlace& place() const { return *m_place; }

    // The commit id HEAD resolves to; nothing when it has no commit yet or cannot be read.
    std::optional<git_oid> head_id() const;
    // The same, failing with read_head_in's text when the held folder's HEAD cannot be read
    // (never answered as a HEAD without a commit); without a held folder, head_id's answer.
    [[nodiscard]] Result<std::optional<git_oid>> read_head_id() const;
    // HEAD's commit and its tree, or null (no commit yet, or HEAD unreadable).
    CommitHandle head_commit() const;
    // HEAD's commit (null: no commit yet), failing as read_head_id fails.
    [[nodiscard]] Result<CommitHandle> read_head_commit() const;
    TreeHandle head_tree() const;

    // check_history_branch, check_repository_idle and check_repository_quiet of the held
    // repository, with the same answers.
    [[nodiscard]] Result<std::string> branch() const;
    [[nodiscard]] Status check_idle() const;
    [[nodiscard]] Status check_quiet() const;

    // The user's index as it is now.
    [[nodiscard]] Result<IndexHandle> index() const;

    // The tags by name with the object each names, in name order.
    [[nodiscard]] Result<std::vector<std::pair<std::string, git_oid>>> tags() const;

    // `read` when the place still holds (check_repository_place of the repository read), else the
    // place's change: what was read by path may be another folder's and is never answered.
    template <class T> [[nodiscard]] Result<T> answer(Result<T> read) const {
        TRY(check_read());
        return read;
    }
    [[nodiscard]] Status check_read() const;
    // The check of answer alone, after one batch of reads by path among others.
    [[nodiscard]] Status check_place() const;

  private:
    std::filesystem::path m_project;
    HistoryStepBeginning m_step;
    const RepositoryPlace* m_place = nullptr;
    RepoHandle m_repo;
    const Folder* m_git = nullptr;
};

} // namespace quillora

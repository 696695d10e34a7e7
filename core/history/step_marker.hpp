#pragma once

#include "core/history/git_support.hpp"
#include "core/history/history_state.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quillora {

// How a history step tells the lock files it (or libgit2 for it) leaves when the process is killed
// from the lock files of a live git process.
//
// Before a step lets any of git's lock files be created, it makes a marker in the repository's
// common git folder, "quillora-step-<uuid>", and holds an advisory lock (flock) on it for the
// whole step. Into the marker it writes, one JSON line each and before the lock file can exist:
// every lock file path it may create (relative to that folder) that does not exist yet, with the
// only content that file may hold besides none when it is ours (the commit id a branch or tag
// lock receives, the owner text of our index.lock, the exact text of a configuration or packed
// list libgit2 or the step writes; no content given: any, for a name no git makes, the temporary
// index's lock), whether an empty file is not ours ("exact": our index.lock is never empty, a
// live git's is; where the file system makes no unnamed files the step notes it again as
// possibly empty just before it names it), and whether the step writes loose objects. A lock file
// that exists before the step notes it is never noted. The marker is removed when the step ends, on
// every way out; it outlives only a killed process.
//
// The next step (or sweep_dead_steps) takes the advisory lock of each marker it finds: a marker
// whose lock is held belongs to a live step and is left alone with everything it names. A free
// one is a dead step's: each lock file it names that is still a regular file, empty (unless noted
// "exact") or holding exactly the content noted, is removed, then (when the step wrote objects, and
// no live step's marker is held) libgit2's object temporaries "objects/tmp_object_git2_*" last
// written since that step began, then the marker itself (kept while those temporaries wait for a
// later sweep, then noting them only: a lock file is judged by a dead step's note once). A lock
// file a git process took is never noted by us as ours (it existed before we looked) or holds other
// content than ours (the index data git writes, another commit id). Whether a noted lock file found
// empty was the dead step's.
enum class EmptyLock { Ours, NotOurs };

class StepMarker {
  public:
    // Sweeps what dead steps left (sweep_dead_steps), then makes this step's marker in `repo`'s
    // common git folder, holding its advisory lock. Fails with the system's text. The second form
    // is for a step that holds the history lock (its sweep may remove object temporaries).
    // `through`, when given, is the path the common git folder is reached by for the sweep and
    // the marker (the handle path of the git folder the step holds open, held_git_path), so that
    // neither goes into another folder that took the git folder's path; the lock files noted are
    // still named by their paths in the common git folder.
    [[nodiscard]] static Result<StepMarker> begin(git_repository* repo,
                                                  const std::filesystem::path& through = {});
    [[nodiscard]] static Result<StepMarker> begin(const HistoryGuard& held, git_repository* repo,
                                                  const std::filesystem::path& through = {});

    // Notes, before the step (or libgit2 for it) may create the lock file `lock`, that it may: a
    // lock file present now (another program's) or outside the common git folder is not noted.
    // It is looked for from the folder the marker lies in (the held git folder, when the step
    // holds one), no link inside followed: a link on its way counts as present.
    // `content`: the content our lock file may hold besides none; nothing: any content (only
    // for a name no git process makes).
    // `empty`: whether the lock file, found empty, is ours too (libgit2 creates its branch and
    // tag locks empty and writes them after) or not (our index.lock is made already written: an
    // empty one is a live git's).
    [[nodiscard]] Status note_lock(const std::filesystem::path& lock,
                                   const std::optional<std::string>& content,
                                   EmptyLock empty = EmptyLock::Ours);
    // Notes that the step writes loose objects from now on.
    [[nodiscard]] Status note_objects();

    StepMarker(StepMarker&& other) noexcept;
    StepMarker& operator=(StepMarker&&) = delete;
    StepMarker(const StepMarker&) = delete;
    // Removes the marker (only while its path still names it), then lets go of its lock.
    ~StepMarker();

  private:
    // The marker, made after the sweep.
    [[nodiscard]] static Result<StepMarker> make(git_repository* repo,
                                                 const std::filesystem::path& through);
    StepMarker(std::filesystem::path folder, std::filesystem::path path, File file, FileLock held)
        : m_folder(std::move(folder)), m_path(std::move(path)), m_file(std::move(file)),
          m_held(std::move(held)) {}
    [[nodiscard]] Status append(const std::string& line);

    std::filesystem::path m_folder; // the common git folder
    std::filesystem::path m_path;
    std::optional<File> m_file;
    std::optional<FileLock> m_held;
};

// The common git folder of `repo` (its git folder when it has no other).
std::filesystem::path common_git_folder(git_repository* repo);

// Removes what the dead steps whose markers lie in `folder` (a common git folder) left, as said
// above. Never fails: what cannot be removed stays, with its marker, for the next step. Object
// temporaries are removed only by a sweep made under the repository's history lock (`held`): the
// steps that write objects hold it, so none of ours can begin to write them during that sweep (a
// sweep without it could take the temporaries of a step begun after it looked for live markers).
void sweep_dead_steps(const std::filesystem::path& folder);
void sweep_dead_steps(git_repository* repo);
void sweep_dead_steps(const HistoryGuard& held, const std::filesystem::path& folder);
void sweep_dead_steps(const HistoryGuard& held, git_repository* repo);

// The prefix of a marker's name.
inline constexpr const char* k_step_marker_prefix = "quillora-step-";

} // namespace quillora

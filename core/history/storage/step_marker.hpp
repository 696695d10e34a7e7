#pragma once

#include "core/history/history_state.hpp"
#include "core/history/storage/git_support.hpp"
#include "core/history/storage/step_sweep.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// How a history step tells the lock files it leaves when the process is killed from the lock
// files of a live git process.
//
// Before a step makes any lock file, it makes a marker in the repository's common git folder,
// "quillora-step-<uuid>", and holds an advisory lock (flock) on it for the whole step. Into it the
// step writes one JSON line per note, each before what it notes can exist:
// - {"staged": P}: the file P (below the common git folder) a lock is written in before it takes
//   its name; its name holds the marker's uuid ("<base>.quillora-<uuid>-<n>.lock"), so no git
//   makes it, and it is ours whatever it holds.
// - {"lock": P, "content": C, "device": D, "inode": I}: the lock file P, made by renaming the
//   staged file (never over an existing one) once it holds all of C: it is ours only while it is
//   still that very file (D, I) holding exactly C. The staged file keeps the identity taken until
//   the rename, so no other file can be given it meanwhile; an empty lock file, or one a live git
//   made, is never ours.
// - {"released": P}: the lock file P is gone (renamed over the file it locked, or removed).
// - {"lock": P} alone: a lock file libgit2 makes for the step under a name no git makes (the
//   temporary index's "index.orvel-<hex>.tmp.lock"): ours whatever it holds.
// - {"began": T}, {"objects": true}: the step's start, and that it writes loose objects (made
//   in its staging folder "objects/quillora-objects-<uuid>", object_staging.hpp).
// The marker is removed when the step ends, on every way out; it outlives only a killed process,
// and is then swept (sweep_dead_steps).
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

    // A lock file the step makes: `name` in the open folder `folder`, whose path below the common
    // git folder is `lock`, holding `content` from the moment it has its name, as said above.
    // Fails with the system's text ("File exists (os error 17)" when anything has the name).
    struct OwnLock {
        File file; // open for writing, at the end of `content`
        FileInfo info;
    };
    [[nodiscard]] Result<OwnLock> make_lock(const Folder& folder, const std::string& name,
                                            const std::filesystem::path& lock,
                                            std::string_view content);
    // Notes that the lock file `lock` made by make_lock is gone.
    [[nodiscard]] Status note_released(const std::filesystem::path& lock);
    // Notes, before libgit2 may make it, the lock file `lock` whose name no git makes (see above).
    // A file present now, or one outside the common git folder, is not noted.
    [[nodiscard]] Status note_own_name_lock(const std::filesystem::path& lock);
    // Notes that the step writes loose objects from now on.
    [[nodiscard]] Status note_objects();

    // The common git folder the marker lies in, by its own path.
    [[nodiscard]] const std::filesystem::path& folder() const { return m_folder; }
    // The text a lock file of the step that is never renamed holds: the marker's name.
    [[nodiscard]] std::string owner_text() const {
        return std::string(k_step_marker_prefix) + m_uuid + "\n";
    }

    StepMarker(StepMarker&& other) noexcept;
    StepMarker& operator=(StepMarker&&) = delete;
    StepMarker(const StepMarker&) = delete;
    // Removes the marker (only while its path still names it), then lets go of its lock.
    ~StepMarker();

  private:
    friend Result<OwnLock> make_whole_lock(StepMarker* marker, const Folder& folder,
                                           const std::string& name,
                                           const std::filesystem::path& lock,
                                           std::string_view content);
    // The marker, made after the sweep.
    [[nodiscard]] static Result<StepMarker> make(git_repository* repo,
                                                 const std::filesystem::path& through);
    StepMarker(std::filesystem::path folder, std::filesystem::path path, std::string uuid,
               File file, FileLock held)
        : m_folder(std::move(folder)), m_path(std::move(path)), m_uuid(std::move(uuid)),
          m_file(std::move(file)), m_held(std::move(held)) {}
    [[nodiscard]] Status append(const std::string& line);
    // `lock` below the common git folder, or nothing for a path outside it.
    [[nodiscard]] std::optional<std::string> below(const std::filesystem::path& lock) const;

    std::filesystem::path m_folder; // the common git folder
    std::filesystem::path m_path;
    std::string m_uuid;
    int m_staged = 0; // staged files named so far
    std::optional<File> m_file;
    std::optional<FileLock> m_held;
};

// A lock file made as StepMarker::make_lock makes it, for a step without a marker (`marker`
// null): staged under a name of its own, then renamed to `name`, never over anything.
[[nodiscard]] Result<StepMarker::OwnLock> make_whole_lock(StepMarker* marker, const Folder& folder,
                                                          const std::string& name,
                                                          const std::filesystem::path& lock,
                                                          std::string_view content);

// The moments of StepMarker::make_lock, for tests: the staged file noted, before it is made
// (Staged); the lock noted with the staged file's identity, before the rename (Noted).
enum class MarkerStep { Staged, Noted };
// Installs a hook called at each moment (tests only; null removes it). Not thread-safe.
void set_step_marker_hook(std::function<void(MarkerStep)> hook);

} // namespace quillora

#pragma once

#include "core/history/history_state.hpp"
#include "core/history/storage/git_support.hpp"
#include "core/history/storage/step_marker.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillora {

// The index file of a repository and the two files a recording of `operation_id` keeps beside it:
// git's lock file ("index.lock") and the temporary index ("index.orvel-<sha1 of id>.tmp").
struct HistoryIndexPaths {
    std::filesystem::path index;
    std::filesystem::path lock;
    std::filesystem::path temporary;
};

// Fails with the git error text, or "Missing index path" for an in-memory index.
[[nodiscard]] Result<HistoryIndexPaths> history_index_paths(git_repository* repo,
                                                            const std::string& operation_id);

// "codex-orvel:" followed by the operation id, the whole content of our lock file.
std::string index_lock_marker(const std::string& operation_id);

// Git's index lock held by a recording. `acquire` creates the lock file exclusively ("Git index
// is busy: " + the system text when it exists), already holding the marker: it is never seen
// empty, as a live git's index.lock is, and the step's marker (`marker`, when given) notes it by
// its identity (StepMarker::make_lock); the destructor removes and closes it on every way out,
// unless its path names another file by then (its folder moved or swapped for a link: another
// repository's lock is never removed), and notes it released. Given `folder`, the open folder the
// lock file is made in, the lock is made and removed through that folder, wherever its path leads
// by then: a git folder swapped for a link keeps no lock of ours behind, and it is never made in
// another folder that took the path. The file is told ours and removed while it is still open, so
// its identity is never another file's made since. Not thread-safe; one per recording.
class IndexLock {
  public:
    [[nodiscard]] static Result<IndexLock> acquire(const std::filesystem::path& lock_path,
                                                   const std::string& operation_id,
                                                   std::shared_ptr<Folder> folder = {},
                                                   StepMarker* marker = nullptr);
    IndexLock(IndexLock&& other) noexcept;
    IndexLock& operator=(IndexLock&&) = delete;
    IndexLock(const IndexLock&) = delete;
    ~IndexLock();
    void release();

  private:
    IndexLock(File file, std::filesystem::path path, FileIdentity identity)
        : m_file(std::move(file)), m_path(std::move(path)), m_identity(identity) {}
    std::optional<File> m_file;
    std::filesystem::path m_path;
    FileIdentity m_identity;
    std::shared_ptr<Folder> m_folder;
    StepMarker* m_marker = nullptr;
};

// Settles what an interrupted recording of `operation` left: installs a temporary index whose
// commit was published, removes one whose commit never was, and removes our own lock file.
// Refuses with "Git index is busy; retry after the external Git operation finishes" when a lock
// that is not ours exists, and with "Git index changed during interrupted history recording; ..."
// when the index moved meanwhile. `held` is the caller's guard of the history lock. `git`, when
// given, is the repository's git folder as the step holds it open (held_git_folder): the lock,
// the temporary index and the index are then read, renamed and removed through it, and HEAD is
// resolved through it too, never by the git folder's path.
[[nodiscard]] Status finish_interrupted_recording(const HistoryGuard& held, git_repository* repo,
                                                  const Operation& operation,
                                                  const Folder* git = nullptr);

// The whole text of the file `name` of the folder `git` (a link there is not followed), or ""
// when it is missing or cannot be read.
std::string read_held_text(const Folder& git, const std::filesystem::path& name);

} // namespace quillora

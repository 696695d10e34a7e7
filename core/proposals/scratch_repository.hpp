#pragma once

#include "core/backend/backend.hpp"
#include "core/backend/shutdown_check.hpp"
#include "core/history/storage/git_support.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/result.hpp"
#include "platform/runtime/watch.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace quillora {

// A proposal's scratch merge repository ("merge.git" in its folder) holds nothing but blobs that
// the next merge writes again: it is disposable. One merge uses it at a time, in every process
// sharing the data folder: the folder's advisory lock is held from its opening until the
// repository is let go, and a merge that finds it held waits (the stop ends the wait with
// "Backend is shutting down"), so that no merge removes the repository that another one writes
// into. It is opened when it opens as a bare repository without a lock file of its making
// ("config.lock", "HEAD.lock": a creation cut short); what is there and provably no whole
// repository (no folder, such a lock file, a folder the library finds no repository in or cannot
// parse) is removed, with its lock held, and a new one is made in a hidden folder beside it,
// ".merge-<uuid>.git" (held by its advisory lock from its making on), then renamed into place
// without replacing anything (one another merge put there meanwhile is waited for and used
// instead). A read the system refuses (too many open files, an I/O error) proves nothing: it
// fails with the library's or the system's text and leaves what is there.
struct ScratchRepository {
    std::unique_ptr<FileLock> held; // let go after the repository is closed
    RepoHandle repository;
    git_repository* get() const { return repository.get(); }
};
[[nodiscard]] Result<ScratchRepository> open_scratch_repository(const std::filesystem::path& folder,
                                                                const WatchReceiver<bool>& stop);

// Points at which tests act: a merge found the repository held by another and is about to wait;
// it holds a repository that it found broken and is about to remove it; it found something other
// than a folder at the repository's name and is about to remove it; it holds the repository
// opened and is about to give it to its caller.
enum class ScratchStep { Waiting, RemovingBroken, RemovingOther, Opened };
// Installs a hook called at each step (tests only; null removes it).
void set_scratch_step_hook(std::function<void(ScratchStep)> hook);

// At start: removes, in every proposal folder, the aside folders of creations cut short (their
// advisory lock free), and "merge.git" where no merge will use it again: the proposal is closed,
// or its record is gone, and no merge holds it. Hears `stop` between proposals; never fails.
void remove_stale_merge_repositories(const Backend& backend, const ShutdownCheck& stop);

} // namespace quillora

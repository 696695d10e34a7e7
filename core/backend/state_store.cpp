/*
 * Hands out the application data folder and the locks that serialise changes to the stores in it.
 * lock_projects takes the in-process projects lock, then calls lock_data_folder_across_processes,
 * which creates the folder if needed before it waits on the one CrossProcessLock this process
 * keeps for it.
 */
#include "core/backend/state_store.hpp"

#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace quillora {

Result<std::filesystem::path> data_folder(const Backend& backend) {
    auto folder = backend->data;
    TRY(create_folders(folder));
    return folder;
}

namespace {

// One lock per data folder for the whole process, so that every Backend on that folder shares it.
CrossProcessLock& data_folder_lock(const std::filesystem::path& folder) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<CrossProcessLock>> locks;
    std::lock_guard guard(mutex);
    // Normalised by text, so "/d/./x" and "/d/x" share one lock. No entry is erased, so the
    // returned reference stays valid after `guard` is gone.
    auto& slot = locks[folder.lexically_normal().string()];
    if (!slot)
        slot = std::make_unique<CrossProcessLock>(folder);
    return *slot;
}

} // namespace

Result<DataFolderGuard> lock_data_folder_across_processes(const Backend& backend,
                                                          AfterShutdown after_shutdown) {
    auto folder = TRY(data_folder(backend));
    auto shutdown = backend.subscribe_shutdown();
    auto guard = TRY(data_folder_lock(folder).lock(shutdown, k_shutting_down));
    if (after_shutdown == AfterShutdown::Refuse && (shutdown.current() || shutdown.is_closed()))
        return failure(k_shutting_down);
    return guard;
}

Result<ProjectsGuard> lock_projects(const Backend& backend, AfterShutdown after_shutdown) {
    auto local = TRY(backend->projects_lock.lock());
    auto shared = TRY(lock_data_folder_across_processes(backend, after_shutdown));
    // Members are destroyed in reverse order: the folder's lock is released before the projects
    // lock.
    return ProjectsGuard{std::move(local), std::move(shared)};
}

} // namespace quillora

#pragma once

#include "core/backend/backend.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/cross_process_lock.hpp"
#include "platform/json/json_store.hpp"

#include <filesystem>
#include <string>

namespace quillora {

// The application data folder, created again when it has gone; fails with the system's text.
[[nodiscard]] Result<std::filesystem::path> data_folder(const Backend& backend);

// The data folder's lock (CrossProcessLock: an in-process mutex, then an advisory lock on the
// folder), taken for one read-modify-write of a store kept there (`projects.json`,
// `sessions.json`, the review, intent and proposal files): two threads or two processes sharing
// a data folder change a store one after the other, each reading it as the other left it. Take
// the store's in-process lock (the projects lock, the sessions lock) first. Not re-entrant: a
// function that needs the folder locked takes the holder's guard. The wait (for another thread or
// another instance) ends when the backend's shutdown begins, with "Backend is shutting down"; a
// free lock is still taken then, so the shutdown's own steps find the stores. A command that
// would begin a change asks for AfterShutdown::Refuse instead: once the lock is held, a shutdown
// that has begun meanwhile gives it back and fails with "Backend is shutting down", so that nothing
// asked for before the shutdown is changed after it.
enum class AfterShutdown { Take, Refuse };
using DataFolderGuard = CrossProcessLock::Guard;
[[nodiscard]] Result<DataFolderGuard>
lock_data_folder_across_processes(const Backend& backend,
                                  AfterShutdown after_shutdown = AfterShutdown::Take);

// The projects lock, then the data folder's lock: stored reviews, acceptance intents, proposal
// records and journals change under both. Fails with the poisoned-lock message or the system's
// text, and as lock_data_folder_across_processes at the shutdown. Functions that need both held
// take the guard.
struct ProjectsGuard {
    PoisonMutex<>::Guard local;
    DataFolderGuard shared;
};
[[nodiscard]] Result<ProjectsGuard>
lock_projects(const Backend& backend, AfterShutdown after_shutdown = AfterShutdown::Take);

} // namespace quillora

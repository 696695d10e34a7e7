#pragma once

#include "core/backend/backend.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/json/json_store.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace quillora {

// The application data folder, created again when it has gone; fails with the system's text.
[[nodiscard]] Result<std::filesystem::path> data_folder(const Backend& backend);

// The data folder's cross-process lock, held by one thread. A thread that holds it already gets a
// guard that releases nothing, so a step that needs it may run inside another that holds it.
// Move-only; released on the thread that took it.
class DataFolderLock {
  public:
    DataFolderLock(std::optional<FileLock> lock, std::string key)
        : m_lock(std::move(lock)), m_key(std::move(key)) {}
    DataFolderLock(DataFolderLock&& other) noexcept
        : m_lock(std::move(other.m_lock)), m_key(std::move(other.m_key)),
          m_counted(std::exchange(other.m_counted, false)) {}
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;
    DataFolderLock& operator=(DataFolderLock&&) = delete;
    ~DataFolderLock();

  private:
    std::optional<FileLock> m_lock;
    std::string m_key;
    bool m_counted = true;
};

// The data folder locked against other instances of the program for one read-modify-write of a
// store kept there (`projects.json`, `sessions.json`, the review, intent and proposal files): two
// processes sharing a data folder change a store one after the other, each reading it as the
// other left it. Take the store's in-process lock first.
[[nodiscard]] Result<DataFolderLock> lock_data_folder_across_processes(const Backend& backend);

// The projects lock, then the data folder's cross-process lock: stored reviews, acceptance
// intents, proposal records and journals change under both. Fails with the poisoned-lock message
// or the system's text.
struct ProjectsGuard {
    PoisonMutex<>::Guard local;
    DataFolderLock shared;
};
[[nodiscard]] Result<ProjectsGuard> lock_projects(const Backend& backend);

} // namespace quillora

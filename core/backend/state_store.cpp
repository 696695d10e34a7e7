#include "core/backend/state_store.hpp"

#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"

#include <map>

namespace quillora {

Result<std::filesystem::path> data_folder(const Backend& backend) {
    auto folder = backend->data;
    TRY(create_folders(folder));
    return folder;
}

namespace {

// How many guards of each data folder the calling thread holds.
std::map<std::string, int>& held_here() {
    thread_local std::map<std::string, int> held;
    return held;
}

} // namespace

DataFolderLock::~DataFolderLock() {
    if (!m_counted)
        return;
    auto& held = held_here();
    if (auto it = held.find(m_key); it != held.end() && --it->second == 0)
        held.erase(it);
    m_lock.reset();
}

Result<DataFolderLock> lock_data_folder_across_processes(const Backend& backend) {
    auto folder = TRY(data_folder(backend));
    auto key = folder.string();
    auto& held = held_here();
    if (auto it = held.find(key); it != held.end()) {
        ++it->second;
        return DataFolderLock(std::nullopt, std::move(key));
    }
    auto lock = TRY(FileLock::acquire(folder));
    held[key] = 1;
    return DataFolderLock(std::move(lock), std::move(key));
}

Result<ProjectsGuard> lock_projects(const Backend& backend) {
    auto local = TRY(backend->projects_lock.lock());
    auto shared = TRY(lock_data_folder_across_processes(backend));
    return ProjectsGuard{std::move(local), std::move(shared)};
}

} // namespace quillora

#pragma once

#include "core/backend/backend.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/json/json_store.hpp"

#include <filesystem>

namespace quillora {

// The application data folder, created again when it has gone; fails with the system's text.
[[nodiscard]] Result<std::filesystem::path> data_folder(const Backend& backend);

// The data folder locked against other instances of the program for one read-modify-write of a
// store kept there (`projects.json`, `sessions.json`): two processes sharing a data folder change
// a store one after the other, each reading it as the other left it. Take the store's in-process
// lock first and never hold two of these at once.
[[nodiscard]] Result<FileLock> lock_data_folder_across_processes(const Backend& backend);

} // namespace quillora

#pragma once

#include "platform/fs/file.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillora::sync {

// A new temporary zip of this call alone, open for writing, and locked for as long as `lock`
// lives, so that no start-up sweep (of this or another instance) removes it meanwhile: keep the
// lock until the zip is removed.
struct TempZip {
    std::filesystem::path path;
    File file;
    std::shared_ptr<const FileLock> lock;
};

// Creates a temporary zip in `folder` (the backend's temporary folder; empty: the system's),
// exclusively and readable by the owner only, and locks it: `prefix` + `project_folder_name(name)`
// + "-" + milliseconds + ".zip", or, when another call has that name already (two commands in one
// millisecond), the same name with "-" and a random UUID before ".zip". Fails with the system's
// text.
[[nodiscard]] Result<TempZip> create_temp_zip(std::string_view prefix, const std::string& name,
                                              const std::filesystem::path& folder = {});

// Whether `name` has the exact shape of a sync command's temporary zip: "quillora-sync-",
// "quillora-upload-" or "quillora-create-", a folder name, "-", the milliseconds, optionally "-"
// and a UUID, then ".zip".
[[nodiscard]] bool is_sync_temp_zip_name(std::string_view name);

// Removes the sync commands' temporary zips in `folder` that a stopped or killed command left:
// regular files of that exact shape, last written before `started` (this process's start), that
// no running command holds locked. `stop` is asked before each one; failures are ignored (the
// next start tries again). Blocking file work.
void remove_abandoned_sync_zips(const std::filesystem::path& folder,
                                std::chrono::system_clock::time_point started,
                                const std::function<bool()>& stop);

} // namespace quillora::sync

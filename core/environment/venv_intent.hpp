#pragma once

// The record that a project's environment folder is being made: written in the data folder
// before uv is started on a ".venv" folder this program has just made, and removed once the
// set-up ends. A record still there at the next set-up means the process ended while uv ran:
// the folder it names (by its identity, so never a folder that merely has the name) is the
// program's own, half made, and is made again.

#include "core/backend/backend.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/result.hpp"

#include <ctime>
#include <filesystem>
#include <optional>

namespace quillora {

// What a set-up of a project's environment recorded: that it was about to make the folder, and
// then which folder it made.
struct VenvMaking {
    std::optional<FileIdentity> folder;
    // When that folder was created: an inode number alone can be given again to a folder made
    // later in its place.
    std::optional<timespec> created;
};

// Records that the environment folder of `project_root` is about to be made (`made` empty), or
// that it is the folder `made`. Fails with the system's text.
[[nodiscard]] Status record_venv_making(const Backend& backend,
                                        const std::filesystem::path& project_root,
                                        const VenvMaking& made);

// What a set-up of `project_root` recorded when its process ended; nothing without a record (or
// with one that does not read as one).
std::optional<VenvMaking> venv_being_made(const Backend& backend,
                                          const std::filesystem::path& project_root);

// Removes the record of `project_root`; failures are ignored.
void forget_venv_making(const Backend& backend, const std::filesystem::path& project_root);

} // namespace quillora

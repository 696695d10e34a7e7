#pragma once

#include "core/sync/sync_error.hpp"
#include "platform/fs/folder.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace quillora::sync {

// Opens the folder that a sync command names by path (`projectRoot`), once, without following a
// link at its last component: the command then holds this very folder to its end. A link there is
// refused with the io error "<projectRoot>: " + the registry's text for a linked project folder
// ("the project folder is a symbolic link; it is not followed"), nothing behind it touched; any
// other failure gives `otherwise` of the system's text (what the command says for a folder that
// is missing or cannot be opened). Links on the way to it are followed.
[[nodiscard]] SyncResult<Folder>
open_sync_root(const std::string& project_root,
               const std::function<SyncError(const std::string& error)>& otherwise);

// open_sync_root for a command that packs the folder and sends it: a folder that cannot be opened
// fails with the io error "failed to read folder <projectRoot>: " + the system's text when a
// folder stands at that path (links followed), and "project folder not found: <projectRoot>"
// otherwise.
[[nodiscard]] SyncResult<Folder> open_sync_root_to_pack(const std::string& project_root);

// The refusal of a link at `project_root`, as open_sync_root gives it.
[[nodiscard]] SyncError linked_root_error(const std::string& project_root);

} // namespace quillora::sync

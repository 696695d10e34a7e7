#pragma once

#include "core/sync/project_download.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace quillora::sync {

// Replaces the project folder's contents with the extracted zip, keeping ".git", ".orvel" and
// the link file, and writes the new link. `staging` names the staging folder inside `project`.
// Recoverable: the old entries are moved aside into a backup folder inside the project and
// removed only once the new entries and the link are in; any failure moves everything back.
// Every move goes between open descriptors of the project, staging and backup folders, and
// each of them must stay where it was: one moved away or swapped for a link meanwhile fails the
// re-download, which is undone, so nothing is moved out of the project or into it through a
// link. When an old entry cannot be put back, the backup folder is kept and the message ends
// with "; the project's own files that could not be put back are in <backup folder>"; the
// staging folder is removed in every case. Gives the number of files extracted; the backend's
// `shutdown` check stops the extraction, before the project is touched. Blocking file work.
[[nodiscard]] SyncResult<std::uint32_t> apply_downloaded_project(
    const std::filesystem::path& staging, const std::filesystem::path& zip_path,
    const std::filesystem::path& project, const std::string& base_url,
    const std::string& project_id, const std::string& project_name, std::int64_t last_modified,
    const ProgressEmitter& emitter, const ShutdownCheck& shutdown = {});

// The command quillora_redownload_project: the linked folder's contents replaced by the
// server's copy. The backend's `shutdown` check stops the transfer and the extraction with
// "Backend is shutting down", leaving the folder as it was.
[[nodiscard]] SyncResult<SyncDownloadResult>
redownload_project(std::string_view server_url, std::string_view api_key,
                   std::string_view project_id, const std::string& project_root,
                   const ProgressEmitter& emitter, const ShutdownCheck& shutdown = {});

} // namespace quillora::sync

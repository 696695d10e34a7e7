#pragma once

#include "core/sync/project_download.hpp"
#include "core/sync/sync_intents.hpp"
#include "platform/fs/folder.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace quillora::sync {

// Replaces the project folder's contents with the extracted zip, keeping ".git", ".orvel" and
// the link file, and writes the new link. `staging` names the staging folder inside `project`.
// Recoverable: the old entries are moved aside into a backup folder inside the project and
// removed only once the new entries and the link are in; an old entry that cannot be moved
// aside fails the re-download, and any failure moves everything back. Every move goes between
// open descriptors of the project, staging and backup folders, never replaces anything (also on
// file systems without the system's no-replace rename), and each of the folders must stay where
// it was: one moved away or swapped for a link meanwhile fails the re-download, which is undone,
// so nothing is moved out of the project or into it through a link. An undo deletes nothing it
// cannot move back: when an old entry cannot be put back, the backup folder is kept and the
// message ends with "; the project's own files that could not be put back are in <backup
// folder>"; a downloaded entry that cannot be taken out again stays, named after "; downloaded
// entries that could not be taken out again stay in <project>: ". The staging folder is removed
// in every case. Gives the number of files extracted; the backend's `shutdown` check stops the
// extraction, before the project is touched. Blocking file work.
// The project is the folder `project_folder` that the caller opened through the path `project`
// before the download: the work goes through that open folder (the zip is extracted into the
// staging folder through it, never through `project`), and only when `project` still
// names it (links followed); a path that names another folder now, or nothing, fails with kind
// "io" and "failed to create staging folder: <project>: folder moved or replaced during the
// re-download", before anything is touched. With `intent` (begin_redownload_intent, made before the
// staging folder), the downloaded entries and the link to write are recorded in it once the
// extraction is whole, before the backup folder (backup_name_for the staging folder) is made and
// anything of the project moves; the caller ends the intent when this returns.
[[nodiscard]] SyncResult<std::uint32_t>
apply_downloaded_project(const std::filesystem::path& staging,
                         const std::filesystem::path& zip_path, const Folder& project_folder,
                         const std::filesystem::path& project, const std::string& base_url,
                         const std::string& project_id, const std::string& project_name,
                         std::int64_t last_modified, const ProgressEmitter& emitter,
                         const ShutdownCheck& shutdown = {}, SyncIntent* intent = nullptr);

// The command quillora_redownload_project: the linked folder's contents replaced by the
// server's copy. The folder is opened once, before the download, through `project_root` (links on
// the way followed, never one at its last component); it is refused as invalid when it is the root
// or the home folder (whatever path names it), and the apply step works on that open folder only
// while the path still names it. A link at `project_root` is refused (open_sync_root). The
// backend's `shutdown` check stops the transfer and the extraction with "Backend is shutting down",
// leaving the folder as it was. An intent in `intent_folder` (the backend's sync intents; empty:
// none) names the staging and backup folders from before the staging folder is made until the
// project is settled, so that the next start finishes or undoes a swap that a kill cut
// (settle_left_redownloads).
[[nodiscard]] SyncResult<SyncDownloadResult>
redownload_project(std::string_view server_url, std::string_view api_key,
                   std::string_view project_id, const std::string& project_root,
                   const ProgressEmitter& emitter, const ShutdownCheck& shutdown = {},
                   const std::filesystem::path& temp_folder = {},
                   const std::filesystem::path& intent_folder = {});

} // namespace quillora::sync

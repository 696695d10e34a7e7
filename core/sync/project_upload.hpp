#pragma once

#include "core/backend/shutdown_check.hpp"
#include "core/sync/sync_error.hpp"
#include "core/sync/sync_progress.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillora::sync {

struct SyncUploadResult {
    std::int64_t last_modified = 0;
    std::uint32_t file_count = 0;
    std::uint64_t zip_bytes = 0;
};

OrderedJson to_json(const SyncUploadResult& result);

// The command quillora_upload_project: the folder packed and sent as the web project's new
// version, based on `base_last_modified`; a 409 comes back as the "conflict" error carrying the
// server's current stamp. On success only the link file changes, written as soon as the reply is
// read (the temporary zip is removed after it). A link at `project_root` is refused
// (open_sync_root). `shutdown` ends the transfer (sync_error_shutting_down; the link file is left
// as it was).
//
// With `intent_folder` (the backend's sync intents; empty: none) each upload is noted there
// before it is sent (note_upload_sent), so that an upload the service took just before the
// program was ended is not mistaken for somebody else's change: when a 409 answers an upload
// based on a version on which earlier uploads were noted (and never answered with a recorded
// 200), the server's current version is downloaded and compared file by file with them, and only
// when it holds exactly one of them is it taken as this program's own: the link records its stamp,
// and the upload is sent once more, based on it. Any other 409 is the conflict error as before.
[[nodiscard]] SyncResult<SyncUploadResult>
upload_project(std::string_view server_url, std::string_view api_key, std::string_view project_id,
               std::int64_t base_last_modified, const std::string& project_root,
               const ProgressEmitter& emitter, const ShutdownCheck& shutdown = {},
               const std::filesystem::path& temp_folder = {},
               const std::filesystem::path& intent_folder = {});

} // namespace quillora::sync

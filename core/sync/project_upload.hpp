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
// server's current stamp. On success only the link file changes. `shutdown` ends the transfer
// (sync_error_shutting_down; the link file is left as it was).
[[nodiscard]] SyncResult<SyncUploadResult>
upload_project(std::string_view server_url, std::string_view api_key, std::string_view project_id,
               std::int64_t base_last_modified, const std::string& project_root,
               const ProgressEmitter& emitter, const ShutdownCheck& shutdown = {},
               const std::filesystem::path& temp_folder = {});

} // namespace quillora::sync

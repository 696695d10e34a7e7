#pragma once

#include "core/backend/shutdown_check.hpp"
#include "core/sync/sync_error.hpp"
#include "core/sync/sync_progress.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillora::sync {

struct SyncCreateResult {
    std::string folder;
    std::string project_id;
    std::string project_name;
    std::int64_t last_modified = 0;
    std::uint32_t file_count = 0;
    std::uint64_t zip_bytes = 0;
};

OrderedJson to_json(const SyncCreateResult& result);

// The trimmed name of a new web project, or the invalidResponse errors "project name is
// empty", "project name must not contain / or \", "project name is too long" (over 120
// characters).
[[nodiscard]] SyncResult<std::string> validate_project_name(std::string_view name);

// The command quillora_create_project: the folder packed and sent as a new web project, then
// linked to it. `shutdown` ends the transfer (sync_error_shutting_down; nothing is linked). The
// link is written as write_recorded_sync_metadata writes it, its intent in `intent_folder`.
[[nodiscard]] SyncResult<SyncCreateResult>
create_project(std::string_view server_url, std::string_view api_key, std::string_view name,
               const std::string& project_root, const ProgressEmitter& emitter,
               const ShutdownCheck& shutdown = {}, const std::filesystem::path& temp_folder = {},
               const std::filesystem::path& intent_folder = {});

} // namespace quillora::sync

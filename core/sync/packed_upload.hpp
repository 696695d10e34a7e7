#pragma once

#include "core/sync/sync_client.hpp"
#include "core/sync/sync_progress.hpp"
#include "platform/fs/file_lock.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace quillora::sync {

// A project folder packed into memory for sending.
struct PackedProject {
    std::uint32_t file_count = 0;
    std::shared_ptr<const std::string> zip;
    std::filesystem::path zip_path;       // the temporary zip, for the caller to remove
    std::shared_ptr<const FileLock> lock; // held until the zip is removed (TempZip)
};

// Packs the open project folder `root` (shown as `root_path`; zip_project_folder) on the blocking
// pool into a new private temporary zip (create_temp_zip with `temp_prefix` and `name`) and reads
// it back. The temporary zip is removed on failure, also when `shutdown` stopped the packing
// (sync_error_shutting_down); on success the caller removes it. `root` is borrowed until it ends.
[[nodiscard]] SyncResult<PackedProject>
pack_project(const Folder& root, const std::filesystem::path& root_path,
             std::string_view temp_prefix, const std::string& name, const ProgressEmitter& emitter,
             const ShutdownCheck& shutdown, const std::filesystem::path& temp_folder = {});

// The multipart "zip" part streaming the packed zip with "upload" progress.
http::MimePart zip_part(const PackedProject& packed, const ProgressEmitter& emitter);

// The reply of an upload or a creation: the body as text (empty when it could not be read) and
// the string member "message" of a JSON object body.
struct ServerReply {
    long status = 0;
    std::string body;
    std::optional<std::string> message;
};
ServerReply read_server_reply(const Exchange& reply);

} // namespace quillora::sync

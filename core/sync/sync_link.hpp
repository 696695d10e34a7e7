#pragma once

#include "core/sync/sync_error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillora {
class Folder;
}

namespace quillora::sync {

inline constexpr const char* k_link_file_name = ".quillora-sync.json";

// The link between a local folder and its web project, kept in the folder's link file.
struct SyncMeta {
    std::string server_url;
    std::string project_id;
    std::string name;
    std::int64_t base_last_modified = 0;
    std::uint64_t synced_at = 0;

    bool operator==(const SyncMeta&) const = default;
};

// {serverUrl, projectId, name, baseLastModified, syncedAt} in this order.
OrderedJson to_json(const SyncMeta& meta);

// The link of the open folder `folder`, wherever it is now, or nothing when the link file is
// missing, not a regular file of at most 64 KiB (a link or a pipe is never opened), or not
// exactly the five keys' record. The folder is the caller's opening (a command's projectRoot
// opened at its entry, or a folder entered through the folder that listed it): no path is opened
// here.
std::optional<SyncMeta> read_sync_metadata(const Folder& folder);

// Replaces the link file of the open folder `folder` as a whole (a crash leaves the old or the
// new link), in that folder itself, never through a link that took its path. Fails with the io
// errors "failed to encode sync metadata: " and "failed to write sync metadata: ".
[[nodiscard]] SyncStatus write_sync_metadata(const Folder& folder, const SyncMeta& meta);

// The command quillora_sync_meta: the link as JSON, or null (also for a folder that is missing or
// cannot be opened). A link at `project_root` is refused as open_sync_root refuses it.
[[nodiscard]] SyncResult<OrderedJson> sync_meta_command(const std::string& project_root);

// The command quillora_unlink_project: true when the link file was removed, false when there
// was none; io errors for a missing folder or a failed removal.
[[nodiscard]] SyncResult<bool> unlink_project_command(const std::string& project_root);

} // namespace quillora::sync

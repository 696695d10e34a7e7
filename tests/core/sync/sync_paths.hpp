#pragma once

// The link file and packing by a folder's path, for tests that set up and look at folders: the
// commands themselves only read, write and pack a folder they hold open.
#include "core/sync/sync_link.hpp"
#include "core/sync/zip_pack.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <filesystem>
#include <optional>

namespace quillora::sync {

inline std::optional<SyncMeta> read_sync_metadata(const std::filesystem::path& folder) {
    auto opened = Folder::open(folder);
    if (!opened)
        return std::nullopt;
    return read_sync_metadata(*opened);
}

inline SyncStatus write_sync_metadata(const std::filesystem::path& folder, const SyncMeta& meta) {
    auto opened = Folder::open(folder);
    if (!opened)
        return sync_error_io("failed to write sync metadata: " + opened.error());
    return write_sync_metadata(*opened, meta);
}

inline SyncStatus collect_project_files(const std::filesystem::path& folder,
                                        std::vector<std::filesystem::path>& files) {
    auto opened = Folder::open(folder);
    if (!opened)
        return sync_error_io("failed to read folder " + lossy_path_text(folder) + ": " +
                             opened.error());
    return collect_project_files(*opened, folder, files);
}

// The project folder at `root` packed into a new private zip at `zip_path`.
inline SyncResult<std::uint32_t> zip_project_folder(const ProgressEmitter& emitter,
                                                    const std::filesystem::path& root,
                                                    const std::filesystem::path& zip_path,
                                                    const ShutdownCheck& shutdown = {}) {
    auto folder = Folder::open(root);
    if (!folder)
        return sync_error_io("failed to read folder " + lossy_path_text(root) + ": " +
                             folder.error());
    auto created = open_file(zip_path, k_private_new_file);
    if (!created)
        return sync_error_io("failed to create zip: " + created.error());
    return zip_project_folder(emitter, *folder, root, std::move(*created), shutdown);
}

} // namespace quillora::sync

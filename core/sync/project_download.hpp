#pragma once

#include "core/sync/sync_error.hpp"
#include "core/sync/sync_progress.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillora::sync {

// The result of a download and of a re-download.
struct SyncDownloadResult {
    std::string folder;
    std::string project_name;
    std::int64_t last_modified = 0;
    std::uint32_t file_count = 0;
};

OrderedJson to_json(const SyncDownloadResult& result);

// A project's zip, complete in a private temporary file that the caller removes.
struct DownloadedZip {
    std::filesystem::path zip_path;
    std::string project_name;
    std::int64_t last_modified = 0;
};

// Downloads the project's zip into a new temporary file (created exclusively, owner-only) with
// "download" progress. The reply's headers are checked before the file exists; on failure no
// file of the call is left.
[[nodiscard]] SyncResult<DownloadedZip> download_project_zip(const std::string& base_url,
                                                             std::string_view api_key,
                                                             const std::string& project_id,
                                                             const ProgressEmitter& emitter);

// The command quillora_download_project: the project unpacked into a new folder inside
// `destination_dir` and linked to the web project. Nothing is left behind on failure.
[[nodiscard]] SyncResult<SyncDownloadResult>
download_project(std::string_view server_url, std::string_view api_key, std::string_view project_id,
                 const std::string& destination_dir, const ProgressEmitter& emitter);

} // namespace quillora::sync

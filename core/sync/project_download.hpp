#pragma once

#include "core/backend/shutdown_check.hpp"
#include "core/sync/sync_error.hpp"
#include "core/sync/sync_progress.hpp"
#include "platform/fs/file_lock.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
    std::shared_ptr<const FileLock> lock; // held until the zip is removed (TempZip)
};

// Downloads the project's zip into a new temporary file (created exclusively, owner-only) with
// "download" progress. The reply's headers are checked before the file exists; on failure no
// file of the call is left. The transfer is abandoned with "Backend is shutting down" once the
// backend's `shutdown` check is raised.
[[nodiscard]] SyncResult<DownloadedZip>
download_project_zip(const std::string& base_url, std::string_view api_key,
                     const std::string& project_id, const ProgressEmitter& emitter,
                     const ShutdownCheck& shutdown = {},
                     const std::filesystem::path& temp_folder = {});

// The command quillora_download_project: the project unpacked into a new folder inside
// `destination_dir` and linked to the web project. The zip goes to `temp_folder` (the backend's
// temporary folder; empty: the system's). The project is made aside, in a hidden folder
// ".quillora-download-<milliseconds>-<8 hex digits>" of `destination_dir`, and renamed to its
// free name in one step once it is whole and linked; an intent in `intent_folder` (the backend's
// sync intents; empty: none) names the hidden folder from before it is made until it is in place,
// so that the next start removes what a killed download left (settle_left_downloads). Nothing is
// left behind on failure, also when the backend's `shutdown` check stops the transfer or the
// extraction.
[[nodiscard]] SyncResult<SyncDownloadResult>
download_project(std::string_view server_url, std::string_view api_key, std::string_view project_id,
                 const std::string& destination_dir, const ProgressEmitter& emitter,
                 const ShutdownCheck& shutdown = {}, const std::filesystem::path& temp_folder = {},
                 const std::filesystem::path& intent_folder = {});

inline constexpr const char* k_download_aside_prefix = ".quillora-download-";
inline constexpr const char* k_download_intent = "download";

// Removes the hidden folders that downloads ended by a kill left, as their intents in
// `intent_folder` name them (only intents written before `started` that no running download
// holds), and the intents. `stop` is asked before each; failures keep the intent for the next
// start. Blocking file work.
void settle_left_downloads(const std::filesystem::path& intent_folder,
                           std::chrono::system_clock::time_point started,
                           const std::function<bool()>& stop);

} // namespace quillora::sync

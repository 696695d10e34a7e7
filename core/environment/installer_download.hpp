#pragma once

// Installer downloads: one file fetched over HTTP(S) into a destination chosen by the front end,
// through a ".part" file beside it, with the free disk space checked before and after the server
// answers and progress reported while the body arrives.

#include "core/backend/shutdown_check.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace quillora {

struct DownloadProgress {
    std::string url;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::string stage; // "download", then "done" once the file is in place
};

struct DownloadResult {
    std::string path;
    std::uint64_t bytes = 0;
};

struct DownloadOptions {
    // No byte for this long ends the transfer as interrupted; a slow transfer runs on.
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(120)};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
    // At most one "download" event per interval, the first chunk always reporting.
    std::chrono::milliseconds progress_interval{std::chrono::milliseconds(200)};
    // The backend's shutdown: asked between chunks and while the transfer waits for the
    // response head or the next chunk (at least every 100 ms).
    ShutdownCheck shutdown;
};

// The file a download to `destination` is written through: the name with ".part" appended to
// its extension, or ".download.part" when it has none ("setup" -> "setup.download.part").
std::filesystem::path download_part_path(const std::filesystem::path& destination);

// Downloads `url` (used unchanged; http and https only) into `destination`, replacing a file
// there only once the whole body is in. `expected_bytes` is checked against the free space first,
// the announced length once the server answers. `progress` is called on the calling thread.
// Fails with the message of the step that failed; after the ".part" file was created it is left
// with the bytes received. A second download to the same destination while one runs is refused.
// The shutdown ends it with "download failed: Backend is shutting down" before the response head
// is in (no ".part" file), and with "download interrupted: Backend is shutting down" once the
// body has begun (the ".part" file keeps what was written). Blocks the calling thread until the
// transfer ends.
[[nodiscard]] Result<DownloadResult>
download_installer(const std::string& url, const std::filesystem::path& destination,
                   std::uint64_t expected_bytes,
                   const std::function<void(const DownloadProgress&)>& progress,
                   const DownloadOptions& options = {});

} // namespace quillora

/*
 * Streams a web file into a part file beside the destination and renames it into place once the
 * transfer has ended and the data is flushed. download_installer checks the address, folder and
 * free space before any request, then hands the HTTP client callbacks that all work on one
 * Transfer. The header callback has to run before the body callback, because it opens the file
 * that the body is written to. A callback that refuses leaves its reason in the Transfer, and that
 * text is returned ahead of the client's own error.
 */
#include "core/environment/installer_download.hpp"

#include "core/environment/disk_check.hpp"
#include "core/latex/synctex_syntax.hpp"
#include "platform/fs/exclusive_file.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/net/http_client.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

namespace quillora {

namespace {

constexpr const char* k_user_agent = "Quillora-Desktop/1.7.0";

bool has_web_scheme(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == "http" || scheme == "https";
}

// The address as a browser reads it: leading and trailing blanks and control characters dropped.
std::string request_address(std::string_view url) {
    // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would be
    // negative there and be cut off as blanks.
    auto is_edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!url.empty() && is_edge(url.front()))
        url.remove_prefix(1);
    while (!url.empty() && is_edge(url.back()))
        url.remove_suffix(1);
    return std::string(url);
}

std::string failure_text(const http::Failure& failure) {
    if (failure.error == http::Error::UnsupportedProtocol)
        return "unsupported protocol";
    if (failure.error == http::Error::Cancelled)
        return k_shutting_down; // the only canceller is the shutdown
    return failure.message;
}

// The state of one transfer between the client's callbacks.
struct Transfer {
    // References to the caller's arguments, valid because the Transfer lives only inside the
    // download_installer call that received them.
    const std::string& url;
    const std::filesystem::path& destination;
    const std::function<void(const DownloadProgress&)>& progress;
    std::chrono::milliseconds interval;
    const ShutdownCheck& shutdown;

    std::filesystem::path part_path;
    // Empty until on_headers has accepted the answer; download_installer reads that as a sign that
    // the headers are still to be handled.
    std::optional<ExclusiveFile> file;
    std::uint64_t received = 0;
    // The announced length, with 0 standing for unknown.
    std::uint64_t total = 0;
    std::chrono::steady_clock::time_point last_event;
    bool headers_seen = false;
    std::string failed; // the message when a callback refused

    // Returns false to refuse the answer. Status and disk space are judged before the part file is
    // created, so an answer such as 404 leaves no new file behind.
    bool on_headers(long status, std::optional<std::uint64_t> length) {
        if (shutdown.raised()) {
            failed = std::string("download failed: ") + k_shutting_down;
            return false;
        }
        headers_seen = true;
        if (status < 200 || status > 299) {
            failed = "mirror responded " + std::to_string(status) + " for " + url;
            return false;
        }
        total = length.value_or(0);
        if (auto space = check_disk_space(destination, total); !space) {
            failed = space.error();
            return false;
        }
        auto opened = create_exclusive_file(part_path);
        if (!opened) {
            failed = "cannot write " + part_path.string() + ": " +
                     (opened.error().busy ? "another download to this file is running"
                                          : opened.error().text);
            return false;
        }
        file.emplace(std::move(*opened));
        // Set one second back so that, with the default interval of 200 ms, the first piece
        // already counts as due and reports at once.
        last_event = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        return true;
    }

    // Needs the file that on_headers opened.
    bool on_body(std::string_view piece) {
        if (shutdown.raised()) {
            failed = std::string("download interrupted: ") + k_shutting_down;
            return false;
        }
        if (piece.empty())
            return true;
        auto written = file->write(
            std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
        if (!written) {
            failed = "write failed: " + written.error();
            return false;
        }
        // Counted after the write succeeded, so progress never includes bytes that failed to reach
        // the file.
        received += piece.size();
        auto now = std::chrono::steady_clock::now();
        // With a 200 ms interval and a report at 0 ms, a piece at 150 ms stays silent and one at
        // 210 ms reports, which restarts the interval from there.
        if (now - last_event >= interval) {
            last_event = now;
            if (progress)
                progress(DownloadProgress{url, received, total, "download"});
        }
        return true;
    }
};

} // namespace

std::filesystem::path download_part_path(const std::filesystem::path& destination) {
    std::filesystem::path target = destination;
    // A path ending in a slash has no file name, so "dir/setup/" is taken as "dir/setup".
    if (!target.has_filename() && target.has_parent_path())
        target = target.parent_path();
    std::string name = target.filename().string();
    auto dot = name.rfind('.');
    // A leading dot starts no extension: ".setup" becomes ".setup.download.part", while
    // "setup.exe" becomes "setup.exe.part".
    bool has_extension = dot != std::string::npos && dot != 0;
    return target.parent_path() / (name + (has_extension ? ".part" : ".download.part"));
}

Result<DownloadResult> download_installer(
    const std::string& url, const std::filesystem::path& destination, std::uint64_t expected_bytes,
    const std::function<void(const DownloadProgress&)>& progress, const DownloadOptions& options) {
    if (synctex::trim(url).empty())
        return failure("download URL is empty");
    if (destination.has_parent_path()) {
        auto parent = destination.parent_path();
        if (auto created = create_folders(parent); !created)
            return failure("cannot create " + parent.string() + ": " + created.error());
    }
    TRY(check_disk_space(destination, expected_bytes));
    // Only the web's own schemes: file, ftp and the like would read or reach anything.
    std::string address = request_address(url);
    if (!has_web_scheme(address))
        return failure("download failed: unsupported protocol");

    // Messages and progress events carry the caller's url as given; only the request uses the
    // trimmed address.
    Transfer transfer{url, destination, progress, options.progress_interval, options.shutdown};
    transfer.part_path = download_part_path(destination);

    http::Request request;
    request.url = address;
    request.headers.emplace_back("User-Agent", k_user_agent);
    request.connect_timeout = options.connect_timeout;
    request.stall_timeout = options.stall_timeout;
    request.max_body = UINT64_MAX;
    request.cancelled = options.shutdown.callback();
    request.on_headers = [&](long status, std::optional<std::uint64_t> length) {
        return transfer.on_headers(status, length);
    };
    request.on_body = [&](std::string_view piece) { return transfer.on_body(piece); };

    auto response = http::perform(request);
    // Asked before the response, so that a refusal such as a full disk is reported in its own
    // words.
    if (!transfer.failed.empty())
        return failure(transfer.failed);
    if (!response) {
        if (!transfer.headers_seen)
            return failure("download failed: " + failure_text(response.error()));
        return failure("download interrupted: " + failure_text(response.error()));
    }
    if (!transfer.file) {
        // The head came without a call (a client that reports it only with the response).
        std::optional<std::uint64_t> length;
        // Text that is no number parses as 0, which is then treated as an unknown length.
        if (auto header = response->header("content-length"))
            length = std::strtoull(header->c_str(), nullptr, 10);
        if (!transfer.on_headers(response->status, length))
            return failure(transfer.failed);
    }

    // Flushed before the rename, so a failure here leaves an older file at the destination
    // untouched.
    if (auto flushed = transfer.file->flush(); !flushed)
        return failure("flush failed: " + flushed.error());
    std::error_code rename_error;
    std::filesystem::rename(transfer.part_path, destination, rename_error);
    if (rename_error)
        return failure("cannot finalize " + destination.string() + ": " +
                       os_error_text(rename_error));
    if (auto closed = transfer.file->close(); !closed)
        return failure("flush failed: " + closed.error());

    // Without an announced length the bytes received serve as the total: 5000 received ends as
    // 5000 of 5000.
    std::uint64_t total = transfer.total == 0 ? transfer.received : transfer.total;
    if (progress)
        progress(DownloadProgress{url, transfer.received, total, "done"});
    return DownloadResult{lossy_path_text(destination), transfer.received};
}

} // namespace quillora

#pragma once

#include "core/backend/shutdown_check.hpp"
#include "core/sync/sync_error.hpp"
#include "platform/net/http_client.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::sync {

inline constexpr const char* k_user_agent = "Quillora-Desktop/1.7.0";

// The longest API key (after trimming) that is sent: a key is a short token, and a header much
// longer is refused by the HTTP layer (as "Out of memory") or by the server.
inline constexpr std::size_t k_max_api_key_bytes = std::size_t(1) << 20;

// The check of the API key that every command makes first: an empty key (white space trimmed)
// fails with the "no API key set" error of kind "auth"; a longer one than k_max_api_key_bytes
// with kind "invalidResponse" and "API key is too long: <n> bytes (at most 1048576)", before any
// request.
[[nodiscard]] SyncStatus check_api_key(std::string_view api_key);

// What a command that names one project of the service begins with: the API key checked
// (check_api_key), then the base URL (normalize_server_url) and the project id with white space
// trimmed; either empty fails with kind "invalidResponse" and "server URL or project id is empty".
struct ProjectAddress {
    std::string base;
    std::string id;
};
[[nodiscard]] SyncResult<ProjectAddress>
project_address(std::string_view server_url, std::string_view api_key, std::string_view project_id);

// The settings every request of one command call shares; built per call, never shared.
struct SyncClient {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
    // No byte for this long ends a transfer; QUILLORA_SYNC_STALL_MS shortens it for tests.
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(120)};
    // The backend's shutdown: every request of the call ends when it starts (at least every
    // 100 ms it is asked, also while the server is silent).
    ShutdownCheck shutdown;

    // A request with the user agent, "Authorization" (the bearer value of `api_key`) and
    // "Accept: application/json", in this order.
    http::Request request(std::string method, std::string url, std::string_view api_key) const;
};

// The client of one command call, or the network error "failed to build http client: ...".
[[nodiscard]] SyncResult<SyncClient> build_sync_http_client(const ShutdownCheck& shutdown = {});

// What the reply's head said, captured while the transfer runs.
struct ReplyHead {
    long status = 0;
    std::map<std::string, std::string> headers; // lower-case names, first value of each
    std::optional<std::string> header(std::string_view lower_case_name) const;
};

// One request and what came of it.
struct Exchange {
    bool reply_started = false;           // false: nothing arrived (the request could not be sent)
    ReplyHead head;                       // valid when reply_started
    std::string body;                     // the body, unless the request streams it through on_body
    std::optional<http::Failure> failure; // the transfer ended early (or never started)
};

// Performs the request on the calling thread. `on_head` sees the status and headers before any
// body byte and may refuse the body by returning false (the exchange then ends with a failure
// while `head` holds the reply's head). Header values holding control characters are refused
// before anything is sent, with the failure text "invalid header value".
[[nodiscard]] Exchange exchange(http::Request request,
                                const std::function<bool(const ReplyHead&)>& on_head = nullptr);

// Whether the backend's shutdown ended the exchange; the command then answers
// sync_error_shutting_down.
[[nodiscard]] bool ended_by_shutdown(const Exchange& reply);

// The charset named by a Content-Type value ("" when none).
std::string content_type_charset(std::string_view content_type);

// The "auth" error of a 401 reply.
[[nodiscard]] std::unexpected<SyncError> invalid_key_failure();

} // namespace quillora::sync

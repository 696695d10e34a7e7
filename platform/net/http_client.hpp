#pragma once

#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::http {

// One part of a multipart/form-data body. The bytes come from `data`, or from `read` (called for
// the next piece until it returns 0) with `size` declared up front so that a Content-Length goes
// out instead of a chunked body.
struct MimePart {
    std::string name;
    std::string data;
    std::string file_name;    // empty: no filename in the part's header
    std::string content_type; // empty: none
    std::function<std::size_t(char* buffer, std::size_t capacity)> read;
    std::uint64_t size = 0;
};

// Where a request goes through. `Environment` reads the proxy variables as a user expects (both
// cases of http_proxy, https_proxy, all_proxy, no_proxy; libcurl alone ignores HTTP_PROXY).
struct ProxyChoice {
    enum class Mode { Environment, Direct, Explicit } mode = Mode::Environment;
    std::string url;      // Explicit only
    std::string no_proxy; // Explicit only: libcurl's list form
};

struct Response;

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;            // sent when not empty (or when `method` needs one)
    std::vector<MimePart> parts; // multipart/form-data when not empty
    ProxyChoice proxy;
    int max_redirects = 10; // 0: redirects are answered as they are
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::optional<std::chrono::milliseconds> total_timeout;
    // No byte received or sent for this long ends the transfer (`Error::Stalled`).
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(120)};
    // A body larger than this ends the transfer (`Error::TooLarge`); also checked against a
    // declared Content-Length before the body arrives.
    std::uint64_t max_body = std::uint64_t(64) << 20;
    // Asked often while the transfer runs (at least every 100 ms); true aborts it
    // (`Error::Cancelled`).
    std::function<bool()> cancelled;
    // Body bytes as they arrive; when set, the response's `body` stays empty. Returning false
    // aborts the transfer (`Error::Sink`).
    std::function<bool(std::string_view piece)> on_body;
    // Called when the status line and headers of the final response are in, before any body
    // byte; returning false aborts (`Error::Sink`). `content_length` is the declared length.
    std::function<bool(long status, std::optional<std::uint64_t> content_length)> on_headers;
    // Called with the final response's status and headers (its body still empty) as soon as they
    // are in, before the declared length is checked against `max_body` and before `on_headers`,
    // so that a receiver can check headers before taking any body byte and learns the head of a
    // reply refused as too large; returning false aborts (`Error::Sink`).
    std::function<bool(const Response& head)> on_head;
    // Progress of the upload body (bytes sent, bytes to send).
    std::function<void(std::uint64_t sent, std::uint64_t total)> on_upload_progress;
};

struct Response {
    long status = 0;
    // Header names in lower case; a repeated header keeps its last value.
    std::map<std::string, std::string> headers;
    // Every header of the final response in arrival order (names in lower case), repeats kept.
    std::vector<std::pair<std::string, std::string>> header_list;
    std::string body;
    std::string effective_url;
    std::optional<std::string> header(std::string_view lower_case_name) const;
};

// Why a transfer did not give a response.
enum class Error {
    InvalidRequest,      // bad URL, header value with a control character, ...
    UnsupportedProtocol, // a scheme other than http and https, also after a redirect
    Resolve,             // host or proxy name not found
    Connect,             // refused, unreachable, connect time-out
    Tls,                 // certificate or handshake
    Timeout,             // total_timeout passed
    Stalled,             // stall_timeout passed with no byte
    TooLarge,            // max_body passed
    TooManyRedirects,
    Cancelled, // `cancelled` said so
    Sink,      // on_body, on_headers or on_head refused
    Transfer,  // any other failure while sending or receiving
};

struct Failure {
    Error error;
    std::string message; // libcurl's text, never the request's headers or proxy credentials
};

// Performs one request on the calling thread (blocks until done). Thread-safe: each call has its
// own handle. Never logs. Only http and https, also for redirects; TLS is always verified; an
// Authorization header is never sent to another host or port after a redirect.
[[nodiscard]] std::expected<Response, Failure> perform(const Request& request);

// Percent-encodes `text` as one path segment (everything but unreserved characters).
[[nodiscard]] std::string encode_path_segment(std::string_view text);

// The proxy the environment names for `url`, by the rules of `ProxyChoice::Mode::Environment`,
// read through `getenv`; nullopt for direct. Pure apart from the lookups; tests pass their own.
[[nodiscard]] std::optional<std::string>
environment_proxy_for(std::string_view url,
                      const std::function<std::optional<std::string>(const char*)>& getenv);

} // namespace quillora::http

/*
 * Prepares and runs the HTTP requests of a sync command. A command checks its key and address
 * first, builds one SyncClient, takes requests from it that carry the shared headers, timeouts and
 * shutdown callback, and passes each to exchange. The result is an Exchange that keeps the reply's
 * head apart from the transfer's failure, so a caller can still read the status of a reply that
 * broke off.
 */
#include "core/sync/sync_client.hpp"

#include "core/sync/sync_text.hpp"
#include "platform/text/trim.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace quillora::sync {

std::optional<std::string> ReplyHead::header(std::string_view lower_case_name) const {
    // The match is exact, so a name with capitals finds nothing.
    auto found = headers.find(std::string(lower_case_name));
    if (found == headers.end())
        return std::nullopt;
    return found->second;
}

SyncStatus check_api_key(std::string_view api_key) {
    std::string_view key = trim_unicode_space(api_key);
    if (key.empty())
        return sync_error_auth(k_no_api_key_message);
    // Measured after trimming, so white space around the key doesn't count; a key of exactly
    // 1048576 bytes still passes.
    if (key.size() > k_max_api_key_bytes)
        return sync_error_invalid_response("API key is too long: " + std::to_string(key.size()) +
                                           " bytes (at most " +
                                           std::to_string(k_max_api_key_bytes) + ")");
    return {};
}

SyncResult<ProjectAddress> project_address(std::string_view server_url, std::string_view api_key,
                                           std::string_view project_id) {
    // The key comes first: when key and server URL are both empty, the caller gets the "auth"
    // error.
    TRY(check_api_key(api_key));
    ProjectAddress address{normalize_server_url(server_url),
                           std::string(trim_unicode_space(project_id))};
    if (address.base.empty() || address.id.empty())
        return sync_error_invalid_response("server URL or project id is empty");
    return address;
}

http::Request SyncClient::request(std::string method, std::string url,
                                  std::string_view api_key) const {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = {{"Authorization", bearer_header(api_key)},
                       {"Accept", "application/json"},
                       {"User-Agent", k_user_agent}};
    request.connect_timeout = connect_timeout;
    request.stall_timeout = stall_timeout;
    request.cancelled = shutdown.callback();
    return request;
}

SyncResult<SyncClient> build_sync_http_client(const ShutdownCheck& shutdown) {
    SyncClient client;
    client.shutdown = shutdown;
    if (const char* stall = std::getenv("QUILLORA_SYNC_STALL_MS"); stall && *stall) {
        // Text that doesn't parse, or 0, leaves the default of 120 seconds; "250" gives a quarter
        // of a second.
        auto millis = parse_unsigned_decimal(stall);
        if (millis && *millis > 0)
            client.stall_timeout = std::chrono::milliseconds(*millis);
    }
    return client;
}

// The head is taken once, either while the transfer runs or from the finished response. On failure
// the body stays empty, but a head that had already arrived is kept.
Exchange exchange(http::Request request, const std::function<bool(const ReplyHead&)>& on_head) {
    Exchange result;
    auto take_head = [&](const http::Response& head) {
        result.reply_started = true;
        result.head.status = head.status;
        for (const auto& [name, value] : head.header_list)
            result.head.headers.emplace(name, value); // the first of a repeated header wins
    };
    // The head is stored before the caller's on_head is asked, since that reads result.head and a
    // refused reply must still show its status. The lambdas refer to locals, which outlive the
    // blocking perform call.
    request.on_head = [&](const http::Response& head) {
        take_head(head);
        return on_head ? on_head(result.head) : true;
    };
    auto response = http::perform(request);
    if (!response) {
        result.failure = std::move(response.error());
        return result;
    }
    // Covers a response for which the head callback didn't run; otherwise the head is already in
    // place.
    if (!result.reply_started)
        take_head(*response);
    result.body = std::move(response->body);
    return result;
}

bool ended_by_shutdown(const Exchange& reply) {
    // A transfer that completed doesn't count, even if the shutdown has begun since.
    return reply.failure && reply.failure->error == http::Error::Cancelled;
}

std::string content_type_charset(std::string_view content_type) {
    std::string lowered(content_type);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Lowering changes no lengths, so a position found in the copy also fits the original, from
    // which the value is cut with its case kept.
    auto at = lowered.find("charset=");
    if (at == std::string::npos)
        return {};
    // The 8 is the length of "charset=". From `text/html; Charset="UTF-8"; x=1` this takes
    // `"UTF-8"; x=1`, the cut at the semicolon leaves `"UTF-8"`, and the loops strip the quotes to
    // UTF-8.
    std::string_view value = std::string_view(content_type).substr(at + 8);
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.front() == ' ' || value.front() == '"'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '"'))
        value.remove_suffix(1);
    return std::string(value);
}

std::unexpected<SyncError> invalid_key_failure() {
    return sync_error_auth(k_invalid_api_key_message);
}

} // namespace quillora::sync

/*
 * Builds the errors of the sync commands and turns them into JSON. Each function fixes the kind
 * and passes through make, so a status or stamp is present just where its kind has one. The
 * results are std::unexpected values, which a function returning any SyncResult can return
 * directly.
 */
#include "core/sync/sync_error.hpp"

#include "core/backend/shutdown_check.hpp"

namespace quillora::sync {

namespace {

// The one place that fills a SyncError; its arguments follow the order of the struct's fields.
std::unexpected<SyncError> make(std::string kind, std::optional<std::uint16_t> status,
                                std::optional<std::int64_t> stamp, std::string message) {
    return std::unexpected(SyncError{std::move(kind), status, stamp, std::move(message)});
}

} // namespace

std::unexpected<SyncError> sync_error_auth(std::string message) {
    return make("auth", std::nullopt, std::nullopt, std::move(message));
}
std::unexpected<SyncError> sync_error_http(std::uint16_t status, std::string message) {
    return make("http", status, std::nullopt, std::move(message));
}
std::unexpected<SyncError> sync_error_network(std::string message) {
    return make("network", std::nullopt, std::nullopt, std::move(message));
}
std::unexpected<SyncError> sync_error_server(std::string message) {
    return make("server", std::nullopt, std::nullopt, std::move(message));
}
std::unexpected<SyncError> sync_error_invalid_response(std::string message) {
    return make("invalidResponse", std::nullopt, std::nullopt, std::move(message));
}
std::unexpected<SyncError> sync_error_io(std::string message) {
    return make("io", std::nullopt, std::nullopt, std::move(message));
}
// Shares the kind "io" with file errors, so only the message tells a shutdown from them.
std::unexpected<SyncError> sync_error_shutting_down() {
    return sync_error_io(k_shutting_down);
}
// The status is fixed at 409, the HTTP code for a conflict; the stamp travels with it so that the
// caller learns the server's current version.
std::unexpected<SyncError> sync_error_conflict(std::int64_t current_last_modified,
                                               std::string message) {
    return make("conflict", 409, current_last_modified, std::move(message));
}

OrderedJson to_json(const SyncError& error) {
    OrderedJson json = OrderedJson::object();
    json["kind"] = error.kind;
    // A missing status is written as null while a missing stamp leaves its key out: an "auth"
    // error gives kind, a null status and message.
    json["status"] = error.status ? OrderedJson(*error.status) : OrderedJson(nullptr);
    if (error.current_last_modified)
        json["currentLastModified"] = *error.current_last_modified;
    json["message"] = error.message;
    return json;
}

} // namespace quillora::sync

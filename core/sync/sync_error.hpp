#pragma once

#include "platform/json/json_store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace quillora::sync {

// The failure of every web-service sync command. `status` is set only for the kinds "http" and
// "conflict", `current_last_modified` only for "conflict".
struct SyncError {
    std::string kind;
    std::optional<std::uint16_t> status;
    std::optional<std::int64_t> current_last_modified;
    std::string message;

    bool operator==(const SyncError&) const = default;
};

// Fallible sync steps return these; TRY (platform/result.hpp) passes a SyncError on unchanged.
template <class T> using SyncResult = std::expected<T, SyncError>;
using SyncStatus = SyncResult<void>;

[[nodiscard]] std::unexpected<SyncError> sync_error_auth(std::string message);
[[nodiscard]] std::unexpected<SyncError> sync_error_http(std::uint16_t status, std::string message);
[[nodiscard]] std::unexpected<SyncError> sync_error_network(std::string message);
[[nodiscard]] std::unexpected<SyncError> sync_error_server(std::string message);
[[nodiscard]] std::unexpected<SyncError> sync_error_invalid_response(std::string message);
[[nodiscard]] std::unexpected<SyncError> sync_error_io(std::string message);
[[nodiscard]] std::unexpected<SyncError> sync_error_conflict(std::int64_t current_last_modified,
                                                             std::string message);
// The failure of work that stopped at the backend's shutdown: kind "io", "Backend is shutting
// down".
[[nodiscard]] std::unexpected<SyncError> sync_error_shutting_down();

// {kind, status (null unless set), currentLastModified (only when set), message}.
OrderedJson to_json(const SyncError& error);

inline constexpr const char* k_no_api_key_message =
    "no API key set: create one in the Quillora web app under Settings → API keys";
inline constexpr const char* k_invalid_api_key_message =
    "API key is invalid or revoked — create a new one in the Quillora web app under Settings → "
    "API keys";

} // namespace quillora::sync

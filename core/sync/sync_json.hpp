#pragma once

#include "platform/json/json_store.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillora::sync {

// What the value of one body of the web service may cost in memory, counted as it is read
// (parse_json_within); the body itself is at most the HTTP layer's 64 MiB.
inline constexpr std::size_t k_sync_body_value_bytes = std::size_t(256) << 20;

// Parses outside JSON strictly, within k_sync_body_value_bytes: anything but white space after
// the value, and an object that names a key twice (found as the key is read), fail with the
// reader's message; a value that would cost more fails with "value larger than 268435456 bytes
// in memory".
[[nodiscard]] Result<Json> parse_strict_json(std::string_view text);

// The same, but a key named twice takes its last value.
[[nodiscard]] Result<Json> parse_reply_json(std::string_view text);

// A JSON integer that fits the type; nothing for fractions, exponents, strings and the rest.
std::optional<std::int64_t> json_to_i64(const Json& value);
std::optional<std::uint64_t> json_to_u64(const Json& value);

} // namespace quillora::sync

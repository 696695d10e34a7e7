#pragma once

#include "platform/json/json_store.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillora::sync {

// Parses outside JSON strictly: anything but white space after the value, and an object that
// names a key twice, fail with the reader's message.
[[nodiscard]] Result<Json> parse_strict_json(std::string_view text);

// A JSON integer that fits the type; nothing for fractions, exponents, strings and the rest.
std::optional<std::int64_t> json_to_i64(const Json& value);
std::optional<std::uint64_t> json_to_u64(const Json& value);

} // namespace quillora::sync

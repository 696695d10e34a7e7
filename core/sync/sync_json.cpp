/*
 * Turns text from outside into JSON values within a memory limit, and JSON numbers into 64-bit
 * integers without wrapping. A number that does not fit gives nothing, just like a value that is
 * not an integer.
 */
#include "core/sync/sync_json.hpp"

#include "platform/json/bounded_parse.hpp"

#include <limits>

namespace quillora::sync {

Result<Json> parse_strict_json(std::string_view text) {
    return parse_bounded_json(text, k_sync_body_value_bytes, DuplicateKeys::Refuse);
}

Result<Json> parse_reply_json(std::string_view text) {
    return parse_bounded_json(text, k_sync_body_value_bytes, DuplicateKeys::LastWins);
}

std::optional<std::int64_t> json_to_i64(const Json& value) {
    // Asked first because is_number_integer is also true for unsigned values: 9223372036854775808
    // would reach the plain conversion and turn negative instead of giving nothing.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::uint64_t> json_to_u64(const Json& value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        // The cast below would turn -1 into 18446744073709551615.
        if (number < 0)
            return std::nullopt;
        return static_cast<std::uint64_t>(number);
    }
    return std::nullopt;
}

} // namespace quillora::sync

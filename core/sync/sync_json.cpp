#include "core/sync/sync_json.hpp"

#include <limits>
#include <set>
#include <string>
#include <vector>

namespace quillora::sync {

namespace {

// The first key that an object of `text` names twice, if any. `text` is valid JSON.
std::optional<std::string> duplicate_key(std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!open_objects.empty())
                open_objects.pop_back();
            break;
        case Json::parse_event_t::key:
            if (!open_objects.empty() && !duplicate &&
                !open_objects.back().insert(parsed.get<std::string>()).second)
                duplicate = parsed.get<std::string>();
            break;
        default:
            break;
        }
        return true;
    };
    // Only the callback's findings matter; the value itself was parsed by the caller.
    [[maybe_unused]] Json watched = Json::parse(text, watch, false);
    return duplicate;
}

} // namespace

Result<Json> parse_strict_json(std::string_view text) {
    Json value = TRY(parse_json(text));
    if (auto key = duplicate_key(text))
        return failure("duplicate field `" + *key + "`");
    return value;
}

std::optional<std::int64_t> json_to_i64(const Json& value) {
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
        if (number < 0)
            return std::nullopt;
        return static_cast<std::uint64_t>(number);
    }
    return std::nullopt;
}

} // namespace quillora::sync

/*
 * Turns a JSON value into a short phrase picked by its type: scalars carry their value, containers
 * only their kind.
 */
#include "platform/json/json_kind.hpp"

#include <fmt/format.h>

namespace quillora {

std::string json_kind_text(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
        // dump() already adds the quotes and escapes, so no backticks are needed; it throws on
        // text that is not UTF-8.
        return fmt::format("string {}", value.dump());
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

} // namespace quillora

#pragma once

#include "platform/json/json_store.hpp"

#include <string>

namespace quillora {

// A short description of a JSON value for type-mismatch messages: "null", "boolean `true`",
// "integer `3`", "string \"x\"", "sequence", "map".
std::string json_kind_text(const Json& value);

} // namespace quillora

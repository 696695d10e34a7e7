#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>

namespace quillora {

// The length of `value.dump()` (compact), found without making the text. Throws as dump() does
// (nlohmann::json::type_error for a string that is not UTF-8).
[[nodiscard]] std::size_t json_text_size(const nlohmann::json& value);

} // namespace quillora

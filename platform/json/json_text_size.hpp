#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace quillora {

// The length of `value.dump()` (compact), found without making the text. Throws as dump() does
// (nlohmann::json::type_error for a string that is not UTF-8).
[[nodiscard]] std::size_t json_text_size(const nlohmann::json& value);

// The length of `nlohmann::json(std::string(text)).dump(-1, ' ', false, replace)`: the quoted
// and escaped string, an invalid UTF-8 sequence written as U+FFFD. Found by one scan of `text`
// that writes nothing (a zero byte, six bytes escaped, costs no more to count than a letter).
[[nodiscard]] std::size_t json_string_text_size(std::string_view text);

} // namespace quillora

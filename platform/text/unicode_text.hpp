#pragma once

#include <string>
#include <string_view>

namespace quillora {

// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// Whether UTF-8 text is empty or holds White_Space characters only. Invalid sequences count as
// other characters.
bool is_blank_text(std::string_view text);

// The full Unicode lower-case mapping of UTF-8 text (language-neutral, final sigma included).
// Invalid sequences become U+FFFD first.
std::string unicode_lower(std::string_view text);

} // namespace quillora

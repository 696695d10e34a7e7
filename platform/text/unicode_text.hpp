#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillora {

// Text helpers with Unicode semantics. Inputs are UTF-8; invalid sequences count as U+FFFD.

// The text with the full (locale-independent) Unicode lower-case mapping applied.
std::string unicode_lower(std::string_view text);

// The number of Unicode scalar values in the text.
std::size_t count_scalar_values(std::string_view text);

// The first `count` scalar values of the text (all of it when it is shorter).
std::string first_scalar_values(std::string_view text, std::size_t count);

// `bytes` decoded with the character set named `charset` (an IANA or WHATWG label), UTF-8 when
// the label is empty or unknown; undecodable bytes become U+FFFD.
std::string decode_with_charset(std::string_view bytes, std::string_view charset);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// Whether UTF-8 text is empty or holds White_Space characters only. Invalid sequences count as
// other characters.
bool is_blank_text(std::string_view text);

} // namespace quillora

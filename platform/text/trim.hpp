#pragma once

#include <string_view>

namespace quillora {

// The text without leading and trailing ASCII white space (blank, tab, CR, LF, FF, VT).
constexpr std::string_view trim_ascii_space(std::string_view text) {
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// The text without leading and trailing white space: ASCII white space and the Unicode
// White_Space characters (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Bytes that are not such characters, invalid UTF-8 included, are kept.
std::string_view trim_unicode_space(std::string_view text);

} // namespace quillora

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

} // namespace quillora

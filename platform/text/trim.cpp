#include "platform/text/trim.hpp"

namespace quillora {

namespace {

bool is_ascii_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Code points with the Unicode White_Space property above ASCII.
bool is_unicode_space(char32_t c) {
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of a white space character at the start of `text`, 0 when there is none.
std::size_t leading_space(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (text.empty())
        return 0;
    if (is_ascii_space(byte(0)))
        return 1;
    if (text.size() >= 2 && byte(0) == 0xC2)
        return is_unicode_space(byte(1)) ? 2 : 0;
    if (text.size() >= 3 && (byte(0) == 0xE1 || byte(0) == 0xE2 || byte(0) == 0xE3)) {
        char32_t c = (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) |
                     char32_t(byte(2) & 0x3F);
        return (byte(1) & 0xC0) == 0x80 && (byte(2) & 0xC0) == 0x80 && is_unicode_space(c) ? 3 : 0;
    }
    return 0;
}

// Length of a white space character at the end of `text`, 0 when there is none.
std::size_t trailing_space(std::string_view text) {
    if (text.empty())
        return 0;
    if (is_ascii_space(static_cast<unsigned char>(text.back())))
        return 1;
    for (std::size_t length : {std::size_t{2}, std::size_t{3}}) {
        if (text.size() >= length && leading_space(text.substr(text.size() - length)) == length)
            return length;
    }
    return 0;
}

} // namespace

std::string_view trim_unicode_space(std::string_view text) {
    while (std::size_t length = leading_space(text))
        text.remove_prefix(length);
    while (std::size_t length = trailing_space(text))
        text.remove_suffix(length);
    return text;
}

} // namespace quillora

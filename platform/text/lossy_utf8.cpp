/*
 * Checks, repairs, shortens and produces UTF-8 text. Validation, replacement and the
 * leading-sequence query all rest on sequence_length, whose sign tells valid from invalid and
 * whose size tells how far to advance. It never returns 0, so the loops built on it always move
 * forward.
 */
#include "platform/text/lossy_utf8.hpp"

#include <cstdint>

namespace quillora {

namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `at`, or the negated length of the maximal
// invalid subpart to replace (at least 1).
int sequence_length(std::string_view bytes, std::size_t at) {
    auto byte = [&](std::size_t index) { return static_cast<std::uint8_t>(bytes[index]); };
    std::uint8_t lead = byte(at);
    if (lead < 0x80)
        return 1;
    int length;
    // Only the second byte has special bounds. After E0 and F0 a lower one would be an overlong
    // form, after ED a higher one a surrogate, and after F4 a higher one a code point beyond
    // U+10FFFF.
    std::uint8_t low = 0x80, high = 0xBF; // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        // A stray continuation byte, C0 or C1 (overlong), or F5 and above.
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        // Text that ends inside a sequence: the bytes present so far form one invalid subpart.
        if (at + i >= bytes.size())
            return -i;
        std::uint8_t next = byte(at + i);
        std::uint8_t lower = i == 1 ? low : 0x80;
        std::uint8_t upper = i == 1 ? high : 0xBF;
        // The offending byte is not part of the subpart, as it may start a sequence itself: E2 82
        // 41 returns -2, and 41 is then read as "A".
        if (next < lower || next > upper)
            return -i;
    }
    return length;
}

} // namespace

std::size_t leading_utf8_sequence_length(std::string_view bytes) {
    if (bytes.empty())
        return 0;
    int length = sequence_length(bytes, 0);
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}

std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string text;
    // Only a first guess: a replacement takes three bytes and may stand for a single one, so the
    // text can outgrow it.
    text.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        int length = sequence_length(bytes, at);
        if (length > 0) {
            text.append(bytes.substr(at, static_cast<std::size_t>(length)));
            at += static_cast<std::size_t>(length);
        } else {
            text.append(k_replacement);
            at += static_cast<std::size_t>(-length);
        }
    }
    return text;
}

std::string lossy_path_text(const std::filesystem::path& path) {
    return lossy_utf8(path.native());
}

bool is_valid_utf8(std::string_view bytes) {
    return valid_utf8_length(bytes) == bytes.size();
}

std::size_t valid_utf8_length(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // ASCII bytes skip the call, which keeps plain text fast.
        if (static_cast<std::uint8_t>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        int length = sequence_length(bytes, at);
        if (length < 0)
            return at;
        at += static_cast<std::size_t>(length);
    }
    return at;
}

std::string shortened_for_message(std::string_view text, std::size_t longest) {
    if (text.size() <= longest)
        return std::string(text);
    // The text is longer than `longest`, so text[cut] exists. It is the first byte left out; if it
    // continues a sequence, the cut would fall inside a character. With C3 A9 and `longest` 1, the
    // cut moves back to 0.
    std::size_t cut = longest;
    // Back to the start of a sequence, so that no character is split.
    while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(text.substr(0, cut)) + "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        // U+20AC becomes E2 82 AC: the top 4 bits, then 6 and 6.
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

} // namespace quillora

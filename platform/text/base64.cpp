/*
 * Converts bytes to Base64 text and back, three bytes to four characters, through a 24-bit block.
 * Both directions share one alphabet: the encoder indexes it, the decoder uses its inverse,
 * computed at compile time. The decoder accepts one spelling per byte string, so whatever it
 * accepts encodes back to the same text.
 */
#include "platform/text/base64.hpp"

#include <array>

namespace quillora {

namespace {

constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet keep -1, and "=" is one of them, so padding anywhere but at the
// very end is refused by the same lookup.
constexpr std::array<std::int8_t, 256> make_values() {
    std::array<std::int8_t, 256> values{};
    for (auto& value : values)
        value = -1;
    for (int i = 0; i < 64; ++i)
        values[static_cast<unsigned char>(k_alphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}

constexpr auto k_values = make_values();

} // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    // Rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Filling with "=" up
    // front means the tail below writes only its data characters.
    std::string text((bytes.size() + 2) / 3 * 4, '=');
    char* out = text.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
        std::uint32_t block = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        *out++ = k_alphabet[block >> 18];
        *out++ = k_alphabet[(block >> 12) & 63];
        *out++ = k_alphabet[(block >> 6) & 63];
        *out++ = k_alphabet[block & 63];
    }
    // One byte left yields two characters, two bytes yield three; "M" alone becomes "TQ==".
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t block = bytes[i] << 16;
        if (rest == 2)
            block |= bytes[i + 1] << 8;
        *out++ = k_alphabet[block >> 18];
        *out++ = k_alphabet[(block >> 12) & 63];
        if (rest == 2)
            *out++ = k_alphabet[(block >> 6) & 63];
    }
    return text;
}

Result<Bytes> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0)
        return failure("invalid Base64 length");
    // Sized once and written in place: a byte at a time through push_back costs a checked call
    // per byte, seconds for the 100 MB a PDF may have.
    Bytes bytes(text.size() / 4 * 3);
    std::uint8_t* out = bytes.data();
    const char* in = text.data();
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::size_t padding = 0;
        if (last) {
            // A "=" in third place followed by another character counts as no padding and then
            // fails the lookup.
            if (in[i + 3] == '=')
                padding = in[i + 2] == '=' ? 2 : 1;
        }
        std::uint32_t block = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            // Padding places shift in zeros, so the data bytes sit at the same positions as in a
            // full group.
            if (j >= 4 - padding) {
                block <<= 6;
                continue;
            }
            auto value = k_values[static_cast<unsigned char>(in[i + j])];
            if (value < 0)
                return failure("invalid Base64 character");
            block = (block << 6) | static_cast<std::uint32_t>(value);
        }
        // The bits below the last data byte must be zero. "TQ==" gives 0x4D0000 and passes; "TR=="
        // gives 0x4D1000 and is refused, though both would yield "M".
        if ((padding == 1 && (block & 0xFF) != 0) || (padding == 2 && (block & 0xFFFF) != 0))
            return failure("non-zero trailing bits in Base64");
        *out++ = static_cast<std::uint8_t>(block >> 16);
        if (padding < 2)
            *out++ = static_cast<std::uint8_t>(block >> 8);
        if (padding < 1)
            *out++ = static_cast<std::uint8_t>(block);
    }
    // Drops the one or two bytes that padding left unwritten.
    bytes.resize(static_cast<std::size_t>(out - bytes.data()));
    return bytes;
}

} // namespace quillora

#include "platform/json/byte_array.hpp"

#include <array>
#include <cstring>

namespace quillora {

namespace {

struct ByteTexts {
    std::array<std::array<char, 4>, 256> text{}; // digits followed by ','
    std::array<std::uint8_t, 256> length{};
    ByteTexts() {
        for (int value = 0; value < 256; ++value) {
            char digits[4];
            int n = 0;
            if (value >= 100)
                digits[n++] = static_cast<char>('0' + value / 100);
            if (value >= 10)
                digits[n++] = static_cast<char>('0' + value / 10 % 10);
            digits[n++] = static_cast<char>('0' + value % 10);
            digits[n++] = ',';
            std::memcpy(text[value].data(), digits, static_cast<std::size_t>(n));
            length[value] = static_cast<std::uint8_t>(n);
        }
    }
};

const ByteTexts& byte_texts() {
    static const ByteTexts texts;
    return texts;
}

} // namespace

void append_json_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
    const auto& texts = byte_texts();
    std::size_t start = out.size();
    out.resize(start + 2 + bytes.size() * 4);
    char* cursor = out.data() + start;
    *cursor++ = '[';
    for (auto byte : bytes) {
        std::memcpy(cursor, texts.text[byte].data(), 4);
        cursor += texts.length[byte];
    }
    if (!bytes.empty())
        --cursor; // the last comma
    *cursor++ = ']';
    out.resize(static_cast<std::size_t>(cursor - out.data()));
}

Result<Bytes> parse_json_byte_array(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    std::size_t i = 0;
    auto skip = [&] {
        while (i < text.size() && is_space(text[i]))
            ++i;
    };
    skip();
    if (i >= text.size() || text[i] != '[')
        return failure("expected a JSON array of bytes");
    ++i;
    Bytes bytes;
    bytes.reserve(text.size() / 3);
    skip();
    if (i < text.size() && text[i] == ']') {
        ++i;
    } else {
        for (;;) {
            skip();
            unsigned value = 0;
            std::size_t digits = 0;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
                value = value * 10 + static_cast<unsigned>(text[i] - '0');
                ++i;
                ++digits;
            }
            if (digits == 0 || value > 255)
                return failure("expected a number from 0 to 255 in a byte array");
            bytes.push_back(static_cast<std::uint8_t>(value));
            skip();
            if (i < text.size() && text[i] == ',') {
                ++i;
                continue;
            }
            if (i < text.size() && text[i] == ']') {
                ++i;
                break;
            }
            return failure("expected ',' or ']' in a byte array");
        }
    }
    skip();
    if (i != text.size())
        return failure("unexpected text after a byte array");
    return bytes;
}

} // namespace quillora

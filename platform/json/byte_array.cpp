#include "platform/json/byte_array.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 // Linux 5.14; older kernels refuse it, which is harmless
#endif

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

void prepare_fresh_buffer(char* data, std::size_t size) {
    constexpr std::size_t k_large = std::size_t(8) << 20;
    if (size < k_large)
        return;
    auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end <= begin)
        return;
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

void append_json_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
    const auto& texts = byte_texts();
    std::size_t length = 2;
    for (auto byte : bytes)
        length += texts.length[byte];
    if (!bytes.empty())
        --length; // no comma after the last number
    std::size_t start = out.size();
    out.reserve(start + length + 3);
    prepare_fresh_buffer(out.data() + start, length + 3);
    // Each number is copied as 4 bytes (digits and comma, padded); the slack covers the last.
    out.resize_and_overwrite(start + length + 3, [&](char* data, std::size_t) {
        char* cursor = data + start;
        *cursor++ = '[';
        for (auto byte : bytes) {
            std::memcpy(cursor, texts.text[byte].data(), 4);
            cursor += texts.length[byte];
        }
        if (!bytes.empty())
            --cursor; // the last comma
        *cursor++ = ']';
        return static_cast<std::size_t>(cursor - data);
    });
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

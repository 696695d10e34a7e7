#include "platform/json/byte_array.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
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

// The lines of a pretty byte list at one indentation: for each value, a line break, the indent,
// its digits and ",", at the start of a slot of `stride` bytes (a power of two, so that a whole
// slot is copied at once and the cursor advances by the line's length).
struct PrettyByteLines {
    std::size_t stride = 0;
    std::vector<char> slots;
    std::array<std::uint8_t, 256> length{};

    explicit PrettyByteLines(std::size_t indent) {
        stride = 16;
        while (stride < indent + 5)
            stride *= 2;
        slots.assign(256 * stride, ' ');
        const auto& texts = byte_texts();
        for (std::size_t value = 0; value < 256; ++value) {
            char* slot = slots.data() + value * stride;
            slot[0] = '\n';
            std::memcpy(slot + 1 + indent, texts.text[value].data(), texts.length[value]);
            length[value] = static_cast<std::uint8_t>(1 + indent + texts.length[value]);
        }
    }
};

// Tables for the indentations that stored records use are made once and kept; deeper ones (no
// stored record nests so far) are made for the call.
constexpr std::size_t k_kept_indents = 40;

const PrettyByteLines& kept_byte_lines(std::size_t indent) {
    static std::array<std::once_flag, k_kept_indents> made;
    static std::array<std::optional<PrettyByteLines>, k_kept_indents> tables;
    std::call_once(made[indent], [indent] { tables[indent].emplace(indent); });
    return *tables[indent];
}

template <std::size_t Stride>
char* write_byte_lines(char* cursor, std::span<const std::uint8_t> bytes,
                       const PrettyByteLines& lines) {
    const char* slots = lines.slots.data();
    for (auto byte : bytes) {
        std::memcpy(cursor, slots + std::size_t(byte) * Stride, Stride);
        cursor += lines.length[byte];
    }
    return cursor;
}

} // namespace

std::size_t pretty_byte_list_bound(std::size_t count, std::size_t depth) {
    // "[", each line at most a break, the indent, three digits and ",", the closing line.
    return 1 + count * (2 * (depth + 1) + 5) + 1 + 2 * depth + 1;
}

namespace {

const PrettyByteLines& byte_lines_for(std::size_t indent, std::optional<PrettyByteLines>& own) {
    return indent < k_kept_indents ? kept_byte_lines(indent) : own.emplace(indent);
}

// Writes the line of each byte at `cursor`, which has room for them and a whole slot more.
char* write_lines(char* cursor, std::span<const std::uint8_t> bytes, const PrettyByteLines& lines) {
    switch (lines.stride) {
    case 16:
        return write_byte_lines<16>(cursor, bytes, lines);
    case 32:
        return write_byte_lines<32>(cursor, bytes, lines);
    case 64:
        return write_byte_lines<64>(cursor, bytes, lines);
    default:
        for (auto byte : bytes) {
            std::memcpy(cursor, lines.slots.data() + std::size_t(byte) * lines.stride,
                        lines.length[byte]);
            cursor += lines.length[byte];
        }
        return cursor;
    }
}

// Makes room in `out` for `room` more bytes of text.
void make_room(std::string& out, std::size_t room) {
    std::size_t start = out.size();
    if (out.capacity() < start + room) {
        out.reserve(std::max(start + room, 2 * out.capacity()));
        prepare_fresh_buffer(out.data() + start, out.capacity() - start);
    }
}

// Appends the text that `write` makes at its cursor from the lines of the bytes' values at
// `depth` (each value at depth + 1, a line of its own): room is made for a whole list of `count`
// values and a slot more, so that the last line can be copied as a whole slot; `write` returns
// where its text ends.
template <class Write>
void append_with_byte_lines(std::string& out, std::size_t count, std::size_t depth, Write write) {
    std::optional<PrettyByteLines> own;
    const PrettyByteLines& lines = byte_lines_for(2 * (depth + 1), own);
    std::size_t start = out.size();
    std::size_t room = pretty_byte_list_bound(count, depth) + lines.stride;
    make_room(out, room);
    out.resize_and_overwrite(start + room, [&](char* data, std::size_t) {
        return static_cast<std::size_t>(write(data + start, lines) - data);
    });
}

} // namespace

void append_pretty_byte_list(std::string& out, std::span<const std::uint8_t> bytes,
                             std::size_t depth) {
    if (bytes.empty()) {
        out += "[]";
        return;
    }
    append_with_byte_lines(out, bytes.size(), depth,
                           [&](char* cursor, const PrettyByteLines& lines) {
                               *cursor++ = '[';
                               cursor = write_lines(cursor, bytes, lines);
                               --cursor; // the last value has no ","
                               *cursor++ = '\n';
                               std::memset(cursor, ' ', 2 * depth);
                               cursor += 2 * depth;
                               *cursor++ = ']';
                               return cursor;
                           });
}

void append_pretty_byte_lines(std::string& out, std::span<const std::uint8_t> bytes,
                              std::size_t depth) {
    if (bytes.empty())
        return;
    append_with_byte_lines(out, bytes.size(), depth,
                           [&](char* cursor, const PrettyByteLines& lines) {
                               return write_lines(cursor, bytes, lines);
                           });
}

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

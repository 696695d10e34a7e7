/*
 * Turns a file's size and last-write time into text and numbers that can be compared cheaply.
 */
#include "core/projects/change_token.hpp"

#include <charconv>

namespace quillora {

void append_decimal(std::string& out, std::uint64_t value) {
    // Room enough for the 20 digits of the largest 64-bit value, so the conversion's error code is
    // not checked.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void append_change_token(std::string& out, std::uint64_t size, const timespec& modified) {
    append_decimal(out, size);
    out += ':';
    char digits[24];
    auto end =
        std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(modified.tv_sec))
            .ptr;
    out.append(digits, end);
    out += '.';
    char nanos[10];
    auto value = static_cast<std::uint64_t>(modified.tv_nsec);
    // Filled from the right so that leading zeros stay: 5000000 becomes "005000000".
    for (int i = 8; i >= 0; --i) {
        nanos[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(nanos, 9);
}

std::string change_token(std::uint64_t size, const timespec& modified) {
    std::string token;
    append_change_token(token, size, modified);
    return token;
}

std::uint64_t unix_millis(const timespec& time) {
    // A negative time would wrap to a huge number in the unsigned conversion below.
    if (time.tv_sec < 0)
        return 0;
    return static_cast<std::uint64_t>(time.tv_sec) * 1000 +
           static_cast<std::uint64_t>(time.tv_nsec) / 1000000;
}

} // namespace quillora

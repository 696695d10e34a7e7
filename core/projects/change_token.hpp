#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace quillora {

// The listing's change token: decimal size, ":", and the last-write time at full (nanosecond)
// resolution as "<seconds>.<nine digits>". Equal exactly when size and time are both unchanged.
std::string change_token(std::uint64_t size, const timespec& modified);

// Appends the same token to `out` (the listing's hot path).
void append_change_token(std::string& out, std::uint64_t size, const timespec& modified);

// Appends the decimal digits of `value`.
void append_decimal(std::string& out, std::uint64_t value);

// Milliseconds since 1970 (whole seconds times 1000 plus whole milliseconds); 0 before 1970.
std::uint64_t unix_millis(const timespec& time);

} // namespace quillora

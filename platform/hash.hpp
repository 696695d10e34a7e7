#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillora {

// Lower-case hexadecimal SHA-1 digest (40 characters).
std::string sha1_hex(std::span<const std::uint8_t> bytes);
std::string sha1_hex(std::string_view text);

// Lower-case hexadecimal SHA-256 digest (64 characters).
std::string sha256_hex(std::string_view text);

} // namespace quillora

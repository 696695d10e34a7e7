#pragma once

#include "platform/json/byte_array.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillora {

// Standard Base64 (RFC 4648 alphabet) with "=" padding.
std::string encode_base64(std::span<const std::uint8_t> bytes);

// Strict decoding: the standard alphabet only (no white space or line breaks), the length a
// multiple of 4, canonical padding and zero unused bits. Fails with a short cause.
[[nodiscard]] Result<Bytes> decode_base64(std::string_view text);

} // namespace quillora

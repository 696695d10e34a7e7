#pragma once

#include "platform/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

using Bytes = std::vector<std::uint8_t>;

// Appends `bytes` as a JSON array of numbers ("[37,80,68]") straight into `out`: no JSON node per
// byte. Byte content crosses the command boundary in this form.
void append_json_byte_array(std::string& out, std::span<const std::uint8_t> bytes);

// Parses a JSON array of numbers 0..255 (surrounding white space allowed) without building a
// JSON node per element.
[[nodiscard]] Result<Bytes> parse_json_byte_array(std::string_view text);

} // namespace quillora

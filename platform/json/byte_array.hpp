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

// Large replies (PDFs of tens of megabytes) are written into fresh memory, whose first touch a
// page at a time costs more than the serialisation itself: asks for huge pages and faults in the
// whole pages of [data, data + size) in one call when it spans 8 MiB or more. Both are hints;
// writing works without them.
void prepare_fresh_buffer(char* data, std::size_t size);

// Parses a JSON array of numbers 0..255 (surrounding white space allowed) without building a
// JSON node per element.
[[nodiscard]] Result<Bytes> parse_json_byte_array(std::string_view text);

} // namespace quillora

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

// Appends `bytes` in the stored (pretty) form of a byte list: "[", each value on a line of its
// own, indented by 2 × (depth + 1) spaces and followed by "," but the last, then a line of
// 2 × depth spaces and "]"; "[]" when empty. `depth` is the number of arrays and objects around
// the list. Each value's line is copied from a table made once per indentation: no formatting per
// byte, and at most one growth of `out` (none when pretty_byte_list_bound was reserved).
void append_pretty_byte_list(std::string& out, std::span<const std::uint8_t> bytes,
                             std::size_t depth);

// The lines of a stored byte list without its brackets: for each value a line break, its indent
// of 2 × (depth + 1) spaces, its digits and ",". A list written in parts is "[", these lines of
// its slices in order, the last "," taken off, a line break, 2 × depth spaces and "]": the text
// of append_pretty_byte_list.
void append_pretty_byte_lines(std::string& out, std::span<const std::uint8_t> bytes,
                              std::size_t depth);

// An upper bound of the text append_pretty_byte_list writes for `count` bytes at `depth`, for
// reserving a whole document's buffer up front.
std::size_t pretty_byte_list_bound(std::size_t count, std::size_t depth);

// Large replies (PDFs of tens of megabytes) are written into fresh memory, whose first touch a
// page at a time costs more than the serialisation itself: asks for huge pages and faults in the
// whole pages of [data, data + size) in one call when it spans 8 MiB or more. Both are hints;
// writing works without them.
void prepare_fresh_buffer(char* data, std::size_t size);

// Parses a JSON array of numbers 0..255 (surrounding white space allowed) without building a
// JSON node per element.
[[nodiscard]] Result<Bytes> parse_json_byte_array(std::string_view text);

} // namespace quillora

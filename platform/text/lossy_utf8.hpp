#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillora {

// `bytes` as UTF-8 text: every sequence that is not valid UTF-8 becomes U+FFFD, one replacement
// per maximal invalid subpart (the common "lossy" conversion).
std::string lossy_utf8(std::string_view bytes);

// A path's native bytes as text, converted with lossy_utf8.
std::string lossy_path_text(const std::filesystem::path& path);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t code);

// Whether `bytes` is valid UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes);

// The length of the longest prefix of `bytes` that is valid UTF-8: the offset of the first byte
// of the first invalid sequence, or the size when there is none.
std::size_t valid_utf8_length(std::string_view bytes);

// `text` for a message that names it: unchanged when it holds at most `longest` bytes, else its
// first `longest` bytes at most (never half a UTF-8 sequence), "…" and its length, as in
// "abc… (262144000 bytes)".
std::string shortened_for_message(std::string_view text, std::size_t longest = 200);

// The length in bytes of the valid UTF-8 sequence at the start of `bytes`; 0 when `bytes` is
// empty or starts with an invalid one.
std::size_t leading_utf8_sequence_length(std::string_view bytes);

} // namespace quillora

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::sync {

// The base URL requests are built on: white space and trailing "/" removed, "https://" put in
// front unless the text begins with "http://" or "https://" (lower case). Empty stays empty.
std::string normalize_server_url(std::string_view server_url);

// "Bearer " followed by the key with white space removed at both ends.
std::string bearer_header(std::string_view api_key);

// Header bytes with "%XX" escapes decoded, read as UTF-8 (invalid sequences become U+FFFD).
std::string percent_decode_header(std::string_view bytes);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode_name(std::string_view text);

// A non-empty local folder name for a web project's name: characters no file system takes
// become "-", white space and dots trimmed, at most 80 characters; "quillora-project" when
// nothing is left.
std::string project_folder_name(std::string_view name);

// Milliseconds since the Unix epoch; 0 when the clock lies before it.
std::uint64_t now_millis();

// Whether a header value holds only tab and the bytes 0x20 to 0x7E.
bool is_visible_header_value(std::string_view value);

// A decimal integer with an optional sign (white space trimmed), or nothing for anything else.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);
// A decimal integer with an optional "+" (white space trimmed), or nothing for anything else.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

} // namespace quillora::sync

#pragma once

#include "platform/result.hpp"

#include <string>
#include <string_view>

namespace quillora {

// A fresh random UUID of version 4, hyphenated, lower case (36 characters).
std::string new_uuid_v4();

// Parses a UUID in the simple (32 hex digits), hyphenated, braced or "urn:uuid:" form and
// returns it hyphenated in lower case; fails with a description of the first fault found.
[[nodiscard]] Result<std::string> parse_uuid(std::string_view text);

// Whether `text` is a version-4 UUID in the form new_uuid_v4 gives (36 characters, hyphenated,
// lower case: the form parse_uuid gives back unchanged). The variant is not looked at.
bool is_uuid_v4_text(std::string_view text);

} // namespace quillora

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

} // namespace quillora

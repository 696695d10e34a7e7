#pragma once

#include <string_view>

namespace quillora {

// Whether the line is an object whose (last) "shutdown" member is true, read without building
// the value.
[[nodiscard]] bool is_shutdown_line(std::string_view text);

} // namespace quillora

#pragma once

#include <string_view>
#include <vector>

namespace quillora {

// Lines split at "\n", one "\r" before it dropped; a final line feed ends the last line. The
// views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

} // namespace quillora

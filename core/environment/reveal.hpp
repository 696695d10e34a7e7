#pragma once

#include "platform/result.hpp"

#include <string>

namespace quillora {

// Shows a downloaded file or a folder in the file manager: `path` is made absolute; a folder is
// opened, anything else shown in its parent folder. Returns once the file manager has started;
// fails with "cannot open file manager: <system text>".
[[nodiscard]] Status reveal_in_file_manager(const std::string& path);

} // namespace quillora

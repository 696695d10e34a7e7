#pragma once

#include "platform/fs/file.hpp"
#include "platform/result.hpp"

namespace quillora {

// Makes every later write to `file` go to the file's end as it is at that moment (O_APPEND),
// whoever else appends meanwhile. Fails with the system's text.
[[nodiscard]] Status append_at_end(File& file);

} // namespace quillora

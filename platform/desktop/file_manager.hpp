#pragma once

#include "platform/result.hpp"

#include <filesystem>

namespace quillora {

// Shows `path` (absolute) in the desktop's file manager and returns once it has been started,
// without waiting for it. A folder is opened itself; for anything else (a file, a missing path)
// its parent folder is opened, with the item selected when a file manager on the session bus
// offers that. The item itself is never opened, so no downloaded program runs from here. Fails
// with the system's text when no file manager can be started. Any thread; may block up to a few
// seconds while the session bus answers.
[[nodiscard]] Status show_in_file_manager(const std::filesystem::path& path);

} // namespace quillora

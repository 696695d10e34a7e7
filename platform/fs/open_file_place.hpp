#pragma once

#include "platform/fs/file.hpp"
#include "platform/result.hpp"

#include <filesystem>

namespace quillora {

// The path at which the open file `file` is found now (a link that led to it resolved; it may
// have been moved since it was opened). Fails with the system's text when it has no path any
// more (removed).
[[nodiscard]] Result<std::filesystem::path> open_file_location(const File& file);

// Empties the open file `file` and moves its position back to the start, so that it is written
// again from nothing. Fails with the system's text.
[[nodiscard]] Status empty_open_file(File& file);

} // namespace quillora

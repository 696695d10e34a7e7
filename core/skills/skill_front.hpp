#pragma once

#include "platform/fs/file.hpp"
#include "platform/result.hpp"

#include <string>
#include <string_view>

namespace quillora {

// The part of a skill file that its record is made of, read as a stream from the file's start:
// the first title line ("# " first) whole, and the first lines of the paragraph after it, each
// cut after its first kilobyte, until the paragraph ends or holds more than its record keeps (200
// characters). parse_installed_skill gives the same record for it as for the whole text. The rest
// of the file is read in pieces only to check that all of it is UTF-8, never kept: a skill file of
// any size costs its title line and a few kilobytes. The title line is counted in the process's
// memory account as it grows (a line that would pass the whole is refused by `name`). Fails with
// "stream did not contain valid UTF-8", or with the system's text.
[[nodiscard]] Result<std::string> read_skill_front(File& file, std::string_view name);

} // namespace quillora

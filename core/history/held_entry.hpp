#pragma once

#include "platform/fs/tree_writer.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <string>

namespace quillora {

// Whether an entry stands at the project-relative `path` of the project folder `opening` holds
// open (`project` its registered path): walked from that opening one folder at a time, never
// through a link and never by a path, after the path rules' checks. A link on the way or at the
// end fails with "Symlink operations are not supported"; a missing entry, one below a file or one
// that cannot be looked at is no entry. Only queries the file system.
[[nodiscard]] Result<bool> entry_stands(const TreeWriter& opening,
                                        const std::filesystem::path& project,
                                        const std::string& path);

} // namespace quillora

#pragma once

#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <optional>
#include <string>

namespace quillora {

// Clears the open build folder `folder`, at any depth, of every entry TeX must not meet at a name
// it writes: links, files that have another name too (hard links), and every entry that is
// neither a regular file nor a folder (named pipes, sockets, devices). TeX opens its outputs by
// name: a link or a second name would send them out of the build folder, a pipe would block TeX
// until its time limit (and every later compile of the project behind it), a device would fail
// each compile. What is removed here is made again as a file of the build folder's own. Folders
// are entered from the folder that lists them, never through a link. Reads `folder`'s listing
// (open one of its own). Fails with the system's text.
[[nodiscard]] Status remove_unsafe_entries(Folder& folder);

// The first link, or file with another name too, inside the open build folder `folder`, at any
// depth, as a path relative to it; nothing when there is none. Reads `folder`'s listing. Fails
// with the system's text.
[[nodiscard]] Result<std::optional<std::string>> find_link_inside(Folder& folder);

} // namespace quillora

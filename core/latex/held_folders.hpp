#pragma once

// Reaching the folders and files of a project through the opening of its folder that a command
// holds, never through a path joined onto the project's path again.

#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// The folder `relative` ("a/b" with "/" separators; "" or "." for `root` itself) below the open
// folder `root`, entered one folder at a time from the one before, never through a link.
// Nothing when it, or a folder on its way, is missing, a link or not a folder. Fails with the
// system's text.
[[nodiscard]] Result<std::optional<Folder>> open_folder_below(const Folder& root,
                                                              std::string_view relative);

// Fails with "Symlink operations are not supported" when an entry on the way of `relative` (as
// for open_folder_below), its last component included, is a link now, looked at through the open
// folder `root` one folder at a time: the path rules' answer for a link. Stops without a failure
// at the first entry that is missing, not a folder or cannot be examined (the read that follows
// answers for it).
[[nodiscard]] Status refuse_link_below(const Folder& root, std::string_view relative);

// `place` relative to `root` ("" for the root itself) as text with "/" separators, compared
// component by component; nothing when it does not lie in `root`.
[[nodiscard]] std::optional<std::string> relative_below(const std::filesystem::path& root,
                                                        const std::filesystem::path& place);

// The regular file `relative` below the open folder `root`, read whole through the folders
// opened on its way (open_folder_below), its own name never followed. Nothing when it, or a
// folder on its way, is missing, a link or not of its kind, or when it holds more than
// `max_size` bytes. Fails with the system's text.
[[nodiscard]] Result<std::optional<std::string>>
read_file_below(const Folder& root, std::string_view relative, std::uint64_t max_size);

} // namespace quillora

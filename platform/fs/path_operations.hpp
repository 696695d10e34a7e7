#pragma once

#include "platform/result.hpp"

#include <filesystem>

namespace quillora {

// Renames `from` to `to` in one step, never replacing anything at `to` (not even an empty folder
// or a link created meanwhile): fails with "File exists (os error 17)" then. A link in the last
// name of either path is never followed. Where the file system refuses the no-replace rename
// (NFS, 9p, many FUSE file systems), the entry is moved by steps between the two parent folders,
// held open, that still replace nothing (see Folder::rename). Fails with the system's text
// otherwise.
[[nodiscard]] Status rename_no_replace(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// Removes one entry that is not a folder (a link is removed as a link). Fails with the system's
// text ("Is a directory" for a folder).
[[nodiscard]] Status remove_file(const std::filesystem::path& path);

// Removes one empty folder; fails with the system's text.
[[nodiscard]] Status remove_empty_folder(const std::filesystem::path& path);

// Creates one folder (its parent must exist) that only the current user may enter. Fails with the
// system's text, "File exists" when anything is at the path.
[[nodiscard]] Status create_private_folder(const std::filesystem::path& path);

} // namespace quillora

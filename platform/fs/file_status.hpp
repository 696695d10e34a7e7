#pragma once

#include "platform/result.hpp"

#include <filesystem>

namespace quillora {

// The canonical form of an existing path: every link on the way resolved, "." and ".." and
// repeated separators gone (realpath). Fails with the system's text, e.g. for a missing path.
[[nodiscard]] Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Whether the entry itself (not what it points to) is a symbolic link. A failed query is false.
bool is_symlink_entry(const std::filesystem::path& path);

// Whether the path can be queried following links (it exists and every link on the way resolves).
bool exists_following_links(const std::filesystem::path& path);

// Whether the path is a folder, following links. A failed query is false.
bool is_directory_following_links(const std::filesystem::path& path);

// Whether the path is a regular file, following links. A failed query is false.
bool is_file_following_links(const std::filesystem::path& path);

} // namespace quillora

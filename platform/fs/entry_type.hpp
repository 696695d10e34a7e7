#pragma once

#include "platform/result.hpp"

#include <dirent.h>
#include <filesystem>

namespace quillora {

// What an entry is in itself: a link is never followed to decide.
enum class EntryType { Link, Folder, Other };

// The type of an entry met while reading a folder (FolderReader): taken from the listing when it
// says, otherwise asked of the system without following a link. Fails with the system's text.
[[nodiscard]] Result<EntryType> listed_entry_type(int folder_fd, const dirent& entry);

// The type of the entry at `path`, without following a link in its last component. Fails with
// the system's text (a missing entry included).
[[nodiscard]] Result<EntryType> entry_type_no_follow(const std::filesystem::path& path);

} // namespace quillora

#pragma once

#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quillora::sync {

// Where a link met while packing leads, found without opening anything but the project's own
// folders.
struct LinkTarget {
    Folder folder;                  // the folder that holds the target, open
    std::string name;               // the target's name in that folder
    FileInfo info;                  // the target itself: a regular file or a folder
    std::filesystem::path relative; // the target's path from the project folder
};

// Resolves the link `name` of the project's folder at `folder_relative` (from the open project
// folder `root`, whose path the caller knows as `root_path`) by reading the link texts and
// walking the project's folders by name from `root`, never letting the system follow a link and
// never opening the target: links on the way are read and resolved the same way (40 at most).
// Gives the target only when it is a regular file or a folder inside the project whose path
// packing would itself take: no component of it one of the folders packing skips (".git",
// ".orvel", ".codexorvel", "__MACOSX", letter case ignored) and its name none of the files it
// skips. Nothing for a link that leads outside, nowhere, into a skipped folder, round in a loop,
// or to a pipe, socket or device. Fails with the system's text when a folder of the project
// cannot be read. Blocking file work; one thread.
[[nodiscard]] Result<std::optional<LinkTarget>>
resolve_link_inside(const Folder& root, const std::filesystem::path& root_path,
                    const std::filesystem::path& folder_relative, const std::string& name);

} // namespace quillora::sync

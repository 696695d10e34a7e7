#pragma once

#include "platform/result.hpp"

#include <filesystem>
#include <string_view>

namespace quillora {

// Fails when an entry on the way from `base` to `relative` ("/"-separated, the last entry
// included) is a symbolic link: "<path> is a symbolic link; document history only reads and
// writes real files and folders inside the project". Entries that do not exist pass. The history's
// own files (".gitignore", ".codexorvel/...", ".git/info/...") are read and written through such
// a check, so that a link put there never sends a read or a write outside the project.
[[nodiscard]] Status check_no_links_on_way(const std::filesystem::path& base,
                                           std::string_view relative);

} // namespace quillora

#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quillora {

// Searches the folders of `path_variable` (a PATH value, ":"-separated) for a regular file named
// `name` with an execute bit. Empty and relative entries are skipped, so the current folder is
// never searched; a name holding "/" is never searched either. Any thread.
std::optional<std::filesystem::path> find_executable_in(std::string_view name,
                                                        std::string_view path_variable);

// The same search over the process's PATH.
std::optional<std::filesystem::path> find_executable(std::string_view name);

} // namespace quillora

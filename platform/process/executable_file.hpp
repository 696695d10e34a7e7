#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillora {

// Whether `path` is a regular file (links followed) with an execute bit set.
bool is_executable_file(const std::filesystem::path& path);

// The PATH of this process, "" when it is unset.
std::string current_search_path();

// The value of an environment variable of this process; none when it is unset or empty.
std::optional<std::string> environment_variable(const char* name);

} // namespace quillora

/*
 * Tries the folders of a PATH value from left to right and returns the first match, so earlier
 * folders win.
 */
#include "platform/process/find_executable.hpp"

#include "platform/process/executable_file.hpp"

namespace quillora {

std::optional<std::filesystem::path> find_executable_in(std::string_view name,
                                                        std::string_view path_variable) {
    // Joined below, "/bin/sh" would replace the folder and "../x" would step out of it.
    if (name.empty() || name.find('/') != std::string_view::npos)
        return std::nullopt;
    while (true) {
        auto separator = path_variable.find(':');
        // With no ":" left, npos takes the whole rest, so the last folder is still tried:
        // "/a::b:/c" tries /a, then /c.
        std::string_view folder = path_variable.substr(0, separator);
        if (!folder.empty() && folder.front() == '/') {
            std::filesystem::path candidate = std::filesystem::path(folder) / name;
            if (is_executable_file(candidate))
                return candidate;
        }
        if (separator == std::string_view::npos)
            return std::nullopt;
        path_variable.remove_prefix(separator + 1);
    }
}

std::optional<std::filesystem::path> find_executable(std::string_view name) {
    // The temporary string outlives the call, and the result owns its path, so no view dangles.
    return find_executable_in(name, current_search_path());
}

} // namespace quillora

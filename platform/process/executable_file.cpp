/*
 * Tests whether a path is a regular file with an execute bit, and reads environment variables,
 * treating unset and empty alike.
 */
#include "platform/process/executable_file.hpp"

#include <cstdlib>
#include <sys/stat.h>

namespace quillora {

bool is_executable_file(const std::filesystem::path& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a program passes; a folder fails despite its
    // execute bits.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    return (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::string current_search_path() {
    const char* value = std::getenv("PATH");
    return value ? value : "";
}

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

} // namespace quillora

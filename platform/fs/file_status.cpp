/*
 * Answers yes-or-no questions about a path with one stat or lstat call each, and resolves a path
 * through realpath. Nothing is cached, so an answer describes only the moment of its call.
 */
#include "platform/fs/file_status.hpp"

#include "platform/fs/os_error.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

namespace quillora {

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    // With a null buffer realpath allocates the result with malloc, so it has to be released with
    // free, not delete.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved)
        return failure(os_error_text(errno));
    return std::filesystem::path(resolved.get());
}

bool is_symlink_entry(const std::filesystem::path& path) {
    struct stat status;
    // The order matters: status is uninitialized until lstat succeeds.
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool exists_following_links(const std::filesystem::path& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

bool is_directory_following_links(const std::filesystem::path& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool is_file_following_links(const std::filesystem::path& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace quillora

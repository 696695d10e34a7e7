/*
 * Turns stat, lstat, statx and realpath calls into results. The metadata queries share one choice
 * between following and not following a link, and hand the filled structure to file_info_from.
 * Queries that return a Result carry the system's text on failure, while the plain bool ones fold
 * every failure into false.
 */
#include "platform/fs/file_status.hpp"

#include "platform/fs/linux_support.hpp"
#include "platform/fs/os_error.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace quillora {

namespace {

int query(const std::filesystem::path& path, Links links, struct stat& status) {
    return links == Links::Follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
}

} // namespace

Result<FileInfo> file_info(const std::filesystem::path& path, Links links) {
    struct stat status;
    if (query(path, links, status) != 0)
        return failure(os_error_text(errno));
    return file_info_from(status);
}

Result<std::optional<FileInfo>> file_info_if_present(const std::filesystem::path& path,
                                                     Links links) {
    struct stat status;
    if (query(path, links, status) != 0) {
        // Only ENOENT counts as absence. With Links::Follow that includes a dangling link, since
        // stat reports its missing target the same way.
        if (errno == ENOENT)
            return std::optional<FileInfo>();
        return failure(os_error_text(errno));
    }
    return std::optional<FileInfo>(file_info_from(status));
}

std::optional<timespec> creation_time(const std::filesystem::path& path) {
    struct statx status;
    // Success alone is not enough: statx also succeeds where no creation time is known and then
    // leaves STATX_BTIME out of stx_mask. Flags of 0 follow a link, and AT_FDCWD resolves a
    // relative path from the working directory.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &status) != 0 ||
        !(status.stx_mask & STATX_BTIME))
        return std::nullopt;
    timespec time{};
    time.tv_sec = status.stx_btime.tv_sec;
    time.tv_nsec = status.stx_btime.tv_nsec;
    return time;
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    // The system would stop at the NUL and name another folder.
    if (path.native().find('\0') != std::string::npos)
        return failure("file name contained an unexpected NUL byte");
    // The buffer comes from malloc inside realpath, hence free as the deleter on every way out.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved)
        return failure(os_error_text(errno));
    return std::filesystem::path(resolved.get());
}

bool is_symlink_entry(const std::filesystem::path& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool exists_following_links(const std::filesystem::path& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

bool entry_exists(const std::filesystem::path& path) {
    struct stat status;
    // Unlike exists_following_links, a dangling link counts as present here.
    return ::lstat(path.c_str(), &status) == 0;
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

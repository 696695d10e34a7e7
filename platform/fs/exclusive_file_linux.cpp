/*
 * Opens a file for writing under a lock that one holder at a time can have. create_exclusive_file
 * opens the path, takes the lock without waiting, checks that the path still names the locked
 * file, and only then empties it. The descriptor it hands over carries the lock, so write and
 * flush work under it until close or the destructor ends both.
 */
#include "platform/fs/exclusive_file.hpp"

#include "platform/fs/file_io.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {

std::expected<ExclusiveFile, ExclusiveFile::OpenFailure>
create_exclusive_file(const std::filesystem::path& path) {
    for (;;) {
        // O_TRUNC is left out because the open comes before the lock: it would empty a file that
        // another holder is still writing.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0)
            return std::unexpected(ExclusiveFile::OpenFailure{false, os_error_text(errno)});
        ExclusiveFile file(fd);
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR)
                continue;
            int error_number = errno;
            // The first field tells a lock held elsewhere (true) from other failures (false).
            return std::unexpected(ExclusiveFile::OpenFailure{error_number == EWOULDBLOCK,
                                                              os_error_text(error_number)});
        }
        // The writer before us may have renamed the file away between our open and our lock;
        // then the lock is on a file that no longer has this name, and we start again.
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd, &opened) != 0)
            return std::unexpected(ExclusiveFile::OpenFailure{false, os_error_text(errno)});
        // Inode numbers are unique only within one device, so both are compared. Starting again
        // destroys `file`, which closes the stale descriptor and drops its lock.
        if (::lstat(path.c_str(), &named) != 0 || named.st_ino != opened.st_ino ||
            named.st_dev != opened.st_dev)
            continue;
        while (::ftruncate(fd, 0) != 0) {
            if (errno != EINTR)
                return std::unexpected(ExclusiveFile::OpenFailure{false, os_error_text(errno)});
        }
        return file;
    }
}

ExclusiveFile::~ExclusiveFile() {
    if (m_fd >= 0)
        ::close(m_fd);
}

Status ExclusiveFile::write(std::span<const std::uint8_t> bytes) {
    return write_all(m_fd, bytes);
}

Status ExclusiveFile::flush() {
    if (::fsync(m_fd) != 0)
        return failure(os_error_text(errno));
    return {};
}

Status ExclusiveFile::close() {
    // The member becomes -1 before closing, so the destructor or a second call cannot close a
    // number the system may have reused.
    int fd = std::exchange(m_fd, -1);
    if (fd >= 0 && ::close(fd) != 0)
        return failure(os_error_text(errno));
    return {};
}

} // namespace quillora

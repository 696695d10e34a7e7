#include "platform/fs/file_lock.hpp"

#include "platform/fs/os_error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quillora {

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
    int handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (handle < 0)
        return failure(os_error_text(errno));
    FileLock lock(handle);
    while (::flock(handle, LOCK_EX) != 0) {
        if (errno != EINTR)
            return failure(os_error_text(errno));
    }
    return lock;
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
    int handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (handle < 0)
        return failure(os_error_text(errno));
    FileLock lock(handle);
    while (::flock(handle, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return std::optional<FileLock>();
        if (errno != EINTR)
            return failure(os_error_text(errno));
    }
    return std::optional<FileLock>(std::move(lock));
}

FileLock::~FileLock() {
    if (m_handle >= 0)
        ::close(m_handle); // releases the lock
}

} // namespace quillora

#include "platform/fs/file_lock.hpp"

#include "platform/fs/os_error.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {

namespace {

int open_for_lock(const std::filesystem::path& path, int flags) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags);
}

// flock without giving up on an interrupted call; 0 or the errno.
int lock_handle(int handle, int operation) {
    while (::flock(handle, operation) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

bool is_raised(const WatchReceiver<bool>& stop) {
    return stop.current() || stop.is_closed();
}

// How long a wait for another holder sleeps between two tries: short at first, so that a lock
// held for a moment is taken at once, and never long enough for a release to keep a waiter long.
constexpr auto k_first_retry = std::chrono::milliseconds(1);
constexpr auto k_longest_retry = std::chrono::milliseconds(50);

} // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
    int handle = open_for_lock(path, 0);
    if (handle < 0)
        return failure(os_error_text(errno));
    FileLock lock(handle);
    if (int error = lock_handle(handle, LOCK_EX))
        return failure(os_error_text(error));
    return lock;
}

Result<std::optional<FileLock>> FileLock::acquire_or_cancel(const std::filesystem::path& path,
                                                            const WatchReceiver<bool>& stop) {
    int handle = open_for_lock(path, 0);
    if (handle < 0)
        return failure(os_error_text(errno));
    FileLock lock(handle);
    // The listener wakes the sleep between two tries when the value changes or the sender goes;
    // a change made before it was set up is seen by the check of each round.
    struct Wake {
        std::mutex mutex;
        std::condition_variable changed;
        bool stopped = false; // woken: the signal changed or its sender went
    };
    auto wake = std::make_shared<Wake>();
    std::optional<WatchListener<bool>> listener;
    auto retry = k_first_retry;
    for (;;) {
        int error = lock_handle(handle, LOCK_EX | LOCK_NB);
        if (error == 0)
            return std::optional<FileLock>(std::move(lock));
        if (error != EWOULDBLOCK)
            return failure(os_error_text(error));
        if (!listener)
            listener.emplace(stop.listen([wake] {
                std::lock_guard woken(wake->mutex);
                wake->stopped = true;
                wake->changed.notify_all();
            }));
        if (is_raised(stop))
            return std::optional<FileLock>();
        {
            std::unique_lock sleeping(wake->mutex);
            wake->changed.wait_for(sleeping, retry, [&] { return wake->stopped; });
            wake->stopped = false;
        }
        retry = std::min(retry * 2, std::chrono::duration_cast<decltype(retry)>(k_longest_retry));
    }
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
    int handle = open_for_lock(path, O_NOFOLLOW);
    if (handle < 0)
        return failure(os_error_text(errno));
    FileLock lock(handle);
    int error = lock_handle(handle, LOCK_EX | LOCK_NB);
    if (error == EWOULDBLOCK)
        return std::optional<FileLock>();
    if (error != 0)
        return failure(os_error_text(error));
    return std::optional<FileLock>(std::move(lock));
}

bool FileLock::still_names(const std::filesystem::path& path) const {
    struct stat held {};
    struct stat named {};
    if (m_handle < 0 || ::fstat(m_handle, &held) != 0 || ::lstat(path.c_str(), &named) != 0)
        return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

FileLock::~FileLock() {
    if (m_handle >= 0)
        ::close(m_handle); // releases the lock
}

} // namespace quillora

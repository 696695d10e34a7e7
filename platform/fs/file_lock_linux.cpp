#include "platform/fs/file_lock.hpp"

#include "platform/fs/os_error.hpp"
#include "platform/runtime/thread_start.hpp"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace quillora {

namespace {

int open_for_lock(const std::filesystem::path& path, int flags) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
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

// What the caller and the thread blocked in flock share. The descriptor belongs to whichever of
// them decides last: the caller when it takes the lock or gives up after the thread finished, the
// thread when the caller has gone (`abandoned`).
struct LockWaiter {
    std::mutex mutex;
    std::condition_variable changed;
    int handle = -1;
    bool finished = false;  // the thread's flock returned
    int error = 0;          // its errno, 0 when the lock is held
    bool stopped = false;   // the caller's stop came
    bool abandoned = false; // the caller has returned without the descriptor
};

void wait_in_flock(const std::shared_ptr<LockWaiter>& waiter) {
    int error = lock_handle(waiter->handle, LOCK_EX);
    std::lock_guard lock(waiter->mutex);
    if (waiter->abandoned) {
        ::close(waiter->handle); // releases a lock just taken for nobody
        return;
    }
    waiter->finished = true;
    waiter->error = error;
    waiter->changed.notify_all();
}

FileLock::WaitStarter& wait_starter() {
    static FileLock::WaitStarter starter;
    return starter;
}

// Starts `wait` on a thread of its own, which nobody joins.
void start_wait_thread(std::function<void()> wait) {
    if (const auto& starter = wait_starter())
        return starter(std::move(wait));
    auto started = start_thread(std::move(wait));
    if (!started)
        throw std::runtime_error(started.error());
    started->detach();
}

} // namespace

void FileLock::set_wait_starter_for_testing(WaitStarter starter) {
    wait_starter() = std::move(starter);
}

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
    int error = lock_handle(handle, LOCK_EX | LOCK_NB);
    if (error == 0)
        return std::optional<FileLock>(std::move(lock));
    if (error != EWOULDBLOCK)
        return failure(os_error_text(error));
    if (is_raised(stop))
        return std::optional<FileLock>();

    auto waiter = std::make_shared<LockWaiter>();
    // The listener wakes the caller when the value changes or the sender goes; a change between
    // the check above and here counts, since the receiver has not seen it.
    auto listener = stop.listen([waiter] {
        std::lock_guard wake(waiter->mutex);
        waiter->stopped = true;
        waiter->changed.notify_all();
    });
    // Until the thread has started, `lock` keeps the descriptor, and closes it when the start
    // fails.
    waiter->handle = lock.m_handle;
    try {
        start_wait_thread([waiter] { wait_in_flock(waiter); });
    } catch (const std::system_error& start) {
        return failure(os_error_text(start.code()));
    } catch (const std::exception& start) {
        return failure(start.what());
    }
    lock.m_handle = -1; // the waiting thread's now, or the caller's once it has finished
    std::unique_lock wait(waiter->mutex);
    waiter->changed.wait(wait, [&] { return waiter->finished || waiter->stopped; });
    if (waiter->stopped) {
        if (waiter->finished)
            ::close(waiter->handle);
        else
            waiter->abandoned = true;
        return std::optional<FileLock>();
    }
    if (waiter->error != 0) {
        ::close(waiter->handle);
        return failure(os_error_text(waiter->error));
    }
    return std::optional<FileLock>(FileLock(waiter->handle));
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

#pragma once

#include "platform/result.hpp"
#include "platform/runtime/watch.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

namespace quillora {

// An advisory lock that cooperating processes take on one existing file or folder, so that two
// instances of the program sharing a data folder do their read-modify-write of a store one after
// the other. Held until released; blocks the calling thread while another process holds it.
// Within one process it is not a mutex: take the in-process lock first. Move-only.
class FileLock {
  public:
    // Waits for the lock on `path` (a link is followed); fails with the system's text.
    [[nodiscard]] static Result<FileLock> acquire(const std::filesystem::path& path);

    // The same, giving up (nothing) once `stop` is true or its sender is gone, also when that
    // happens while the lock is awaited; a free lock is taken without waiting even then. The
    // system has no wait for an advisory lock that can be ended from outside, so a lock that is
    // held elsewhere is awaited by a thread of its own, on its own descriptor, while the caller
    // waits for that thread or for `stop`. When `stop` comes first the caller returns at once and
    // that thread stays blocked until the lock is free, then releases it without doing anything:
    // nothing is held on the caller's behalf, and the lock is never given to anyone late. A
    // thread that cannot be started (the process has no threads left) is a failure value with the
    // system's text, and nothing stays open.
    [[nodiscard]] static Result<std::optional<FileLock>>
    acquire_or_cancel(const std::filesystem::path& path, const WatchReceiver<bool>& stop);

    // Takes the lock on `path` (never through a link) only when no one holds it: nothing when
    // someone does; fails with the system's text.
    [[nodiscard]] static Result<std::optional<FileLock>>
    try_acquire(const std::filesystem::path& path);

    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock();

    // Whether `path` (not followed when it is a link) is still the file or folder this lock
    // holds: false once it was removed or replaced under that name.
    [[nodiscard]] bool still_names(const std::filesystem::path& path) const;

    // How acquire_or_cancel starts the thread that waits in the system: std::thread by default.
    // A starter reports a start that failed by throwing, as std::thread does. Tests put one in to
    // make the start fail; set it while no lock is awaited, and an empty one restores the default.
    using WaitStarter = std::function<void(std::function<void()> wait)>;
    static void set_wait_starter_for_testing(WaitStarter starter);

  private:
    explicit FileLock(int handle) : m_handle(handle) {}
    int m_handle = -1;
};

} // namespace quillora

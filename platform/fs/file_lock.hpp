#pragma once

#include "platform/result.hpp"
#include "platform/runtime/watch.hpp"

#include <filesystem>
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
    // system has no wait for an advisory lock that can be ended from outside, so a lock held
    // elsewhere is awaited by tries on the caller's thread, with sleeps between them (a few
    // milliseconds at first, never more than 50) that the signal cuts short. A wait that gives
    // up has stopped trying: nothing takes the lock afterwards, not for a moment.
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

  private:
    explicit FileLock(int handle) : m_handle(handle) {}
    int m_handle = -1;
};

} // namespace quillora

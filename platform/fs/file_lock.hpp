#pragma once

#include "platform/result.hpp"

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
    // Takes the lock on `path` (never through a link) only when no one holds it: nothing when
    // someone does; fails with the system's text.
    [[nodiscard]] static Result<std::optional<FileLock>>
    try_acquire(const std::filesystem::path& path);

    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock();

  private:
    explicit FileLock(int handle) : m_handle(handle) {}
    int m_handle = -1;
};

} // namespace quillora

#pragma once

#include "platform/result.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

namespace quillora {

// A file written by one writer at a time: opened without following a link in its last
// component, locked for the writer with an exclusive advisory lock (flock) that lasts until the
// file is closed, and only then emptied. A second writer of the same path is refused instead of
// interleaving its bytes. Made by create_exclusive_file (platform/fs/path_writes.hpp). Move-only;
// one thread at a time.
class ExclusiveFile {
  public:
    struct OpenFailure {
        bool busy = false; // another writer holds the lock
        std::string text;  // the system's text
    };

    ExclusiveFile(const ExclusiveFile&) = delete;
    ExclusiveFile& operator=(const ExclusiveFile&) = delete;
    ExclusiveFile(ExclusiveFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    ExclusiveFile& operator=(ExclusiveFile&&) = delete;
    ~ExclusiveFile();

    // Writes every byte; fails with the system's text (also when the system accepts none).
    [[nodiscard]] Status write(std::span<const std::uint8_t> bytes);
    // Flushes the content to the disk.
    [[nodiscard]] Status flush();
    // Closes the file and releases the lock; fails with the system's text.
    [[nodiscard]] Status close();

  private:
    friend std::expected<ExclusiveFile, ExclusiveFile::OpenFailure>
    create_exclusive_file(const std::filesystem::path& path);
    explicit ExclusiveFile(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

} // namespace quillora

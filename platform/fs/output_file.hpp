#pragma once

#include "platform/json/byte_array.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

namespace quillora {

// A file open for writing, closed when released. Move-only; one thread at a time.
class OutputFile {
  public:
    // A new file that must not exist yet, readable and writable by the owner only (0600); a link
    // at the path is never followed. For temporary files with predictable names in a shared
    // folder. Fails with the system's text.
    [[nodiscard]] static Result<OutputFile> create_private(const std::filesystem::path& path);
    // The file created, or emptied when it exists; a link at the path is refused, never followed.
    // Fails with the system's text.
    [[nodiscard]] static Result<OutputFile> create_or_truncate(const std::filesystem::path& path);

    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    OutputFile(OutputFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    OutputFile& operator=(OutputFile&& other) noexcept;
    ~OutputFile();

    // Writes every byte; fails with the system's text.
    [[nodiscard]] Status write(std::span<const std::uint8_t> bytes);
    [[nodiscard]] Status write(std::string_view bytes);
    // Closes the file; reports the failure of a deferred write.
    [[nodiscard]] Status close();

  private:
    explicit OutputFile(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

// Creates the one folder `folder` (its parent must exist). Gives false, creating nothing, when
// anything already has that name (also a link, followed or not); fails with the system's text.
[[nodiscard]] Result<bool> create_folder_exclusive(const std::filesystem::path& folder);

// Reads a regular file of at most `max_bytes`. A link at the path, a folder, a pipe or device
// and a larger file are refused (with a short cause) without waiting on the file.
[[nodiscard]] Result<Bytes> read_small_regular_file(const std::filesystem::path& path,
                                                    std::uint64_t max_bytes);

// Reads a whole file, following links, without ever waiting on it: a folder fails with the
// system's "Is a directory" text, a pipe, socket or device with "not a regular file".
[[nodiscard]] Result<Bytes> read_regular_file(const std::filesystem::path& path);

// Removes one directory entry that is not a folder (a link is removed as a link); a folder is
// refused with the system's text.
[[nodiscard]] Status remove_file_entry(const std::filesystem::path& path);

// The bytes an unprivileged user may still write on the file system that holds `path`.
[[nodiscard]] Result<std::uint64_t> available_space(const std::filesystem::path& path);

} // namespace quillora

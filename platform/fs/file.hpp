#pragma once

#include "platform/fs/file_status.hpp"
#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quillora {

class Folder;
class TreeWriter;

enum class Access { Read, Write, ReadWrite };

enum class Creation {
    OpenExisting,     // the file must exist
    CreateOrOpen,     // created when missing, else opened as it is
    CreateOrTruncate, // created when missing, else emptied
    CreateNew,        // created; fails ("File exists") when anything is at the path, a link too
};

// Whether opening may wait: a named pipe without a writer blocks an open for reading until one
// comes, unless the open does not wait.
enum class Blocking { Wait, NoWait };

// How to open a file. Every file is opened so that child processes never inherit it.
struct OpenOptions {
    Access access = Access::Read;
    Creation creation = Creation::OpenExisting;
    Links links = Links::Follow; // NoFollow: a link in the last component fails the open
    Blocking blocking = Blocking::Wait;
    unsigned permissions = 0666; // for a created file, narrowed by the process's umask
};

// An open file, closed when released; opened by a path with open_file (platform/fs/path_writes.hpp)
// or through an open folder. Move-only; one thread at a time.
class File {
  public:
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}
    File& operator=(File&& other) noexcept;
    ~File();

    // Reads up to `buffer.size()` bytes; 0 at the end (and for a non-waiting pipe with nothing
    // buffered). Interrupted reads are retried.
    [[nodiscard]] Result<std::size_t> read_some(std::span<std::uint8_t> buffer);
    // Reads up to `buffer.size()` bytes from `offset` on, without moving the current position;
    // fewer only at the end. Interrupted reads are retried.
    [[nodiscard]] Result<std::size_t> read_at(std::span<std::uint8_t> buffer, std::uint64_t offset);
    // Appends everything from the current position to the end to `out`.
    [[nodiscard]] Status read_to_end(std::string& out);
    // Writes every byte, retrying short writes.
    [[nodiscard]] Status write_all(std::span<const std::uint8_t> bytes);
    [[nodiscard]] Status write_all(std::string_view text);
    // The metadata of the open file itself (whatever its path names now).
    [[nodiscard]] Result<FileInfo> info() const;
    // Sets the last-access and last-write times.
    [[nodiscard]] Status set_times(const timespec& accessed, const timespec& modified);
    // Sets the permission bits (07777 at most) of the open file itself.
    [[nodiscard]] Status set_permissions(std::uint32_t bits);
    // Flushes the content to the disk.
    [[nodiscard]] Status sync();
    // Closes now and reports a failure the system reports at close (a late write error).
    [[nodiscard]] Status close();

    // The system's handle, for platform/ code only.
    int native_handle() const { return m_handle; }

  private:
    friend class Folder;
    friend class TreeWriter;
    friend Result<File> open_file(const std::filesystem::path& path, const OpenOptions& options);
    friend Result<File> create_file_whole(const std::filesystem::path& path,
                                          std::string_view bytes);
    explicit File(int handle) : m_handle(handle) {}
    int m_handle = -1;
};

// Opens an existing file for reading without ever waiting (a named pipe put at the path does not
// block) and checks on the open file that it is a regular file: a folder fails with "Is a
// directory (os error 21)", a pipe, device or socket with "<path> is not a regular file". Links
// are followed as `links` says.
[[nodiscard]] Result<File> open_regular_file(const std::filesystem::path& path,
                                             Links links = Links::Follow);

// Copies `size` bytes from the current position of `from` to `to`, by the fastest path the kernel
// offers between the two (in-kernel copy or a shared extent where the file system allows it). A
// source that shrank meanwhile ends the copy early. Fails with the system's text.
[[nodiscard]] Status copy_file_data(File& from, File& to, std::uint64_t size);

} // namespace quillora

#pragma once

// Linux-only helpers shared by the *_linux.cpp files of platform/fs; never included elsewhere.

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/json/byte_array.hpp"

#include <filesystem>
#include <span>
#include <sys/stat.h>

namespace quillora {

inline EntryType entry_type_of(mode_t mode) {
    if (S_ISREG(mode))
        return EntryType::File;
    if (S_ISDIR(mode))
        return EntryType::Folder;
    if (S_ISLNK(mode))
        return EntryType::Link;
    return EntryType::Other;
}

inline FileInfo file_info_from(const struct stat& status) {
    FileInfo info;
    info.type = entry_type_of(status.st_mode);
    info.size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    info.modified = status.st_mtim;
    info.accessed = status.st_atim;
    info.changed = status.st_ctim;
    info.permissions = static_cast<std::uint32_t>(status.st_mode & 07777);
    info.user = static_cast<std::uint32_t>(status.st_uid);
    info.group = static_cast<std::uint32_t>(status.st_gid);
    info.device = static_cast<std::uint64_t>(status.st_dev);
    info.inode = static_cast<std::uint64_t>(status.st_ino);
    info.link_count = static_cast<std::uint64_t>(status.st_nlink);
    return info;
}

// The path at which the open file or folder `fd` is found now; fails with the system's text
// when it has none any more (removed). From folder_linux.cpp.
[[nodiscard]] Result<std::filesystem::path> location_of(int fd);

// Opens the entry `name` of the open folder `parent` as a folder (read-only, close-on-exec),
// never following a link there: a link fails with errno ELOOP, anything else that is not a
// folder with ENOTDIR, so the caller tells the two apart from what this opening met, not from a
// second look that an entry swapped meanwhile would answer otherwise. An entry that was a link
// at the first attempt and is a folder at the second is opened. From
// folder_linux.cpp.
[[nodiscard]] int open_folder_no_follow(int parent, const char* name);

// The open(2) flags for `options`, always with O_CLOEXEC and O_NOCTTY.
int open_flags(const OpenOptions& options);

// Reads the open file `fd` whole (a regular file; a folder fails at its first read with the
// system's text, anything else with "<path> is not a regular file"). From file_io.cpp.
[[nodiscard]] Result<Bytes> read_whole_file(int fd, const std::filesystem::path& path);

// Writes `bytes` to a new temporary file renamed over the target; both paths are taken relative
// to the open folder `folder` (or the current folder with AT_FDCWD). From atomic_write.cpp.
[[nodiscard]] Status write_atomic_at(int folder, const std::filesystem::path& temporary,
                                     const std::filesystem::path& target,
                                     std::span<const std::uint8_t> bytes, Flush flush,
                                     FilePermissions permissions);
// The same for a content that `produce` hands to its sink piece by piece.
[[nodiscard]] Status write_produced_at(int folder, const std::filesystem::path& temporary,
                                       const std::filesystem::path& target,
                                       const std::function<Status(const ByteSink&)>& produce,
                                       Flush flush, FilePermissions permissions);

// Marks the temporary of an atomic write, open for writing as `fd`, as in progress until the
// returned descriptor is closed (after the temporary is renamed or removed): a start-up sweep of
// any instance leaves a temporary so held alone. -1 when the mark could not be made (a file
// system without locks); the write goes on unmarked. From atomic_write.cpp.
int hold_atomic_temporary(int fd);

} // namespace quillora

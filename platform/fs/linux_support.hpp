#pragma once

// Linux-only helpers shared by the *_linux.cpp files of platform/fs; never included elsewhere.

#include "platform/fs/file.hpp"
#include "platform/fs/file_status.hpp"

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
    return info;
}

// The open(2) flags for `options`, always with O_CLOEXEC.
int open_flags(const OpenOptions& options);

} // namespace quillora

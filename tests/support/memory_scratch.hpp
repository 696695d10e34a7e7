#pragma once

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>

namespace quillora::testing {

// A folder on a memory file system for fixtures of thousands of files that a test makes, rewrites
// and removes: /dev/shm where it is a tmpfs that anyone may write, else the temporary folder. On a
// disk mounted with `discard` the removal of such a tree took a minute.
inline std::filesystem::path memory_scratch() {
    struct statfs about {};
    if (::statfs("/dev/shm", &about) == 0 && about.f_type == TMPFS_MAGIC &&
        ::access("/dev/shm", W_OK | X_OK) == 0)
        return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

} // namespace quillora::testing

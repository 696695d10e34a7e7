#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quillora {

// The size of the file system that holds a path: free bytes available to an unprivileged user,
// and free plus used bytes.
struct DiskSpace {
    std::uint64_t total = 0;
    std::uint64_t free = 0;
};

// The file system holding `path` (which must exist), links followed; none when it cannot be
// queried. Any thread; starts no process.
std::optional<DiskSpace> disk_space_of(const std::filesystem::path& path);

} // namespace quillora

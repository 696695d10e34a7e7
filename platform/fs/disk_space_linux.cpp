/*
 * Turns statvfs block counts into bytes, using f_bsize when f_frsize is zero.
 */
#include "platform/fs/disk_space.hpp"

#include <sys/statvfs.h>

namespace quillora {

std::optional<DiskSpace> disk_space_of(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0)
        return std::nullopt;
    std::uint64_t unit = info.f_frsize ? info.f_frsize : info.f_bsize;
    std::uint64_t free = std::uint64_t(info.f_bavail) * unit;
    std::uint64_t used = (std::uint64_t(info.f_blocks) - std::uint64_t(info.f_bfree)) * unit;
    // With 100 blocks, 20 free and 15 of them available, used is 80 and the total 95.
    return DiskSpace{free + used, free};
}

} // namespace quillora

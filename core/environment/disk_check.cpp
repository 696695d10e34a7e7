/*
 * Measures free disk space for a path that need not exist yet, and compares it with a required
 * size.
 */
#include "core/environment/disk_check.hpp"

#include "platform/fs/file_status.hpp"

#include <fmt/format.h>

namespace quillora {

std::optional<DiskSpace> free_disk_bytes(const std::filesystem::path& path) {
    std::filesystem::path measured = path;
    if (!is_directory_following_links(measured)) {
        // The root is its own parent and a bare name has none. "/data/new", when missing, is
        // measured at "/data".
        if (!measured.has_parent_path() || measured.parent_path() == measured)
            return std::nullopt;
        measured = measured.parent_path();
    }
    return disk_space_of(measured);
}

Status check_disk_space(const std::filesystem::path& path, std::uint64_t required) {
    if (required == 0)
        return {};
    auto space = free_disk_bytes(path);
    if (!space || space->free == 0 || space->free >= required)
        return {};
    std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : path;
    constexpr std::uint64_t gib = std::uint64_t(1) << 30;
    // Whole division rounds down: 6 GiB needed with 5.9 GiB free reads "need 6 GB, 5 GB free".
    return failure(fmt::format("not enough disk space: need {} GB, {} GB free at {}",
                               required / gib, space->free / gib, folder.string()));
}

} // namespace quillora

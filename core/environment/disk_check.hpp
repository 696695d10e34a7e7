#pragma once

#include "platform/fs/disk_space.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quillora {

// The space of the file system that holds `path`: the path itself when it is a folder, else its
// parent (once; a path without a parent gives none). None when it cannot be measured.
std::optional<DiskSpace> free_disk_bytes(const std::filesystem::path& path);

// Succeeds when `required` is 0, when the space cannot be measured (a free count of 0 counts as
// not measured), or when at least `required` bytes are free; otherwise fails with "not enough disk
// space: need <R> GB, <F> GB free at <folder>" (whole GiB, rounded down; the path's parent).
[[nodiscard]] Status check_disk_space(const std::filesystem::path& path, std::uint64_t required);

} // namespace quillora

#pragma once

#include "core/history/disk_reads.hpp"
#include "core/projects/tree_scan.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

// What one read of the project leaves to be checked before its patch may be trusted.
struct ReadChecks {
    // Every folder the walk entered: each must still stand where the walk found it.
    std::vector<ScannedFolder> entered;
    // The folders in which a tracked file was looked for and not found: its deletion holds only
    // while each stands where it was and nothing was made, removed or renamed in it since.
    std::vector<SeenFolder> lacking;
    // A folder (or link) that made the read untrustworthy as soon as it was met.
    std::optional<std::filesystem::path> unsettled;
    // The tracked file whose way ran through a link, when a link made it so.
    std::optional<std::string> linked_file;
};

// The first folder whose change makes the read untrustworthy: a folder the walk entered that
// its path no longer names (moved, removed, replaced: its files may have been read under a name
// they no longer have, or missed); a folder in which a tracked file was not found that moved or
// had entries made, removed or renamed in it since it was first seen (the file's folder may have
// been renamed away and back, or the file with it); or a folder entered while entries were
// renamed in it, when a tracked file was not found there. Nothing when the read holds.
[[nodiscard]] std::optional<std::filesystem::path>
unsettled_read(const std::filesystem::path& project, const ReadChecks& checks);

} // namespace quillora

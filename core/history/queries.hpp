#pragma once

#include "core/history/snapshot_info.hpp"
#include "platform/result.hpp"

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillora {

// Parses up to 40 hexadecimal digits (an abbreviated id counts its missing digits as zeros, so
// it names no commit); fails with `phrase` and the git error text.
[[nodiscard]] Result<git_oid> parse_object_id(const std::string& id, const std::string& phrase);

// One page of the versions reachable from HEAD, newest first: commits that change nothing inside
// the project are skipped and not counted. No commit yet: an empty list. Writes nothing.
[[nodiscard]] Result<std::vector<SnapshotInfo>>
history_log(const std::filesystem::path& project, std::uint32_t limit, std::uint32_t offset);

// The project files that differ between two versions ("Invalid from_id: ", "Commit not found: ",
// "Tree error: ", "Diff error: ").
[[nodiscard]] Result<std::vector<FileDiff>> diff_snapshots(const std::filesystem::path& project,
                                                           const std::string& from_id,
                                                           const std::string& to_id);

// One file as text at a version ("File not found in snapshot: ", "Binary file", ...). The path's
// way in the project is walked from the project folder the read's step opened, never following a
// link: a link on it fails with "Symlink operations are not supported" (the path's text is the
// caller's to check).
[[nodiscard]] Result<std::string> file_at_snapshot(const std::filesystem::path& project,
                                                   const std::string& snapshot_id,
                                                   const std::string& file_path);

} // namespace quillora

#pragma once

#include "core/history/repo_access.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <string_view>
#include <vector>

namespace quillora {

class ProjectHandle;

// The project store's services as the history uses them: one seam, so the history follows the
// project path rules and tree scans of the store exactly.

// The absolute path of a project-relative path under the project path rules; fails with their
// message ("Expected a project-relative path", "Symlink operations are not supported", ...).
// A name those rules refuse that this platform gives files (a backslash or a colon on Linux: a
// tree may track `a\b`) is held to the history's own rules instead (plain names, "Invalid
// document path"); the reads that follow walk it through the project's opening, never a link.
[[nodiscard]] Result<std::filesystem::path> history_resolve_path(const std::filesystem::path& root,
                                                                 std::string_view relative);

// Every source file of the project held open by `project` (hidden folders, tool folders, links
// and build outputs left out), keyed by project-relative path, leaving out files whose path is
// not UTF-8 and listing them (U+FFFD shown for the invalid bytes) in `non_utf8_paths`. Found at
// `root`, which names the files in failures: walked from that opening, each folder entered
// through the folder that listed it, never through a path.
[[nodiscard]] Result<FileMap> history_scan_held_project(ProjectHandle& project,
                                                        const std::filesystem::path& root,
                                                        std::vector<std::string>& non_utf8_paths);
// The same, a folder holding its own repository entered only when `nested` says so.
[[nodiscard]] Result<FileMap> history_scan_held_project(ProjectHandle& project,
                                                        const std::filesystem::path& root,
                                                        std::vector<std::string>& non_utf8_paths,
                                                        const ScanNestedRepository& nested);

} // namespace quillora

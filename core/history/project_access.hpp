#pragma once

#include "core/history/repo_access.hpp"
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

} // namespace quillora

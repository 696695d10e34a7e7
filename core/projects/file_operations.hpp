#pragma once

#include "core/backend/backend.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// The file tree's operations on one project path: "mkdir" (with missing ancestors; an existing
// folder is fine), "delete" (a folder with everything inside, links removed as links and never
// entered; a link named by the path itself, on a way without links, is removed as a link) and
// "rename" (to `destination`, one rename that never replaces). Runs under
// `projects_lock` after the project-lock check; the path rules apply to both paths. Messages:
// "Cannot mutate project root through file operations", "Missing destination",
// "Destination exists", "Unknown file operation", and those of the registry, the path rules,
// the project lock and the system (its text alone, no path before it: system_text_alone).
[[nodiscard]] Status mutate_project_path(const Backend& backend, std::string_view project_id,
                                         std::string_view relative_path, std::string_view action,
                                         const std::optional<std::string>& destination);

} // namespace quillora

#pragma once

#include "core/backend/backend.hpp"

#include <string_view>

namespace quillora {

inline constexpr const char* k_project_locked_message =
    "Project is locked by an agent turn or pending review";

// Refuses a change of the project while its stored review file exists (any file or folder at
// that path) or while it has an open proposal: k_project_locked_message (followed by
// ": <path> is not a regular file" when a pipe, socket or device stands there). Passes through the
// UUID parser's message for an id that is not a UUID (nothing on disk is touched then), the data
// folder's failure and the proposal listing's failure. Only reads; takes no lock. Callers hold
// `projects_lock` (or the project operation lock) so that the verdict holds until their write.
[[nodiscard]] Status check_project_unlocked(const Backend& backend, std::string_view project_id);

} // namespace quillora

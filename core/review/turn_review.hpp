#pragma once

#include "core/backend/backend.hpp"

#include <string>

namespace quillora {

// Compares the project's files with the review captured when the agent's turn started and
// announces the result with "project-review".
[[nodiscard]] Status update_turn_review(const Backend& backend, const std::string& project_id);

} // namespace quillora

#pragma once

#include "core/backend/backend.hpp"

#include <optional>
#include <string>

namespace quillora {

// Compares the project's files with the review captured when the agent's turn started and
// announces the result with "project-review".
[[nodiscard]] Status update_turn_review(const Backend& backend, const std::string& project_id);

// Settles the review chain left by an earlier turn of the project when a new turn starts.
[[nodiscard]] Status settle_previous_review(const Backend& backend, const std::string& project_id);

// Opens or creates the project's document history before an agent turn.
[[nodiscard]] Status ensure_history_for_turn(const Backend& backend, const std::string& project_id);

// Stores a warning as the project's history warning (when there is one) and announces
// "project-history" with it (null without). Never fails.
void note_history_warning(const Backend& backend, const std::string& project_id,
                          const std::optional<std::string>& warning);

} // namespace quillora

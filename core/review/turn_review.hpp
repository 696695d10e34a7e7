#pragma once

#include "core/backend/backend.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/review/review.hpp"

#include <optional>
#include <string>

namespace quillora {

// Records the end of the project's agent turn in its stored review: the project's files become
// the review's after side, unchanged paths leave it, a review without changes is removed, and
// "project-review" is announced. A missing review and one that is not active are left alone.
// Takes the projects lock to read and to store the review, never while it reads the project's
// files: a review changed meanwhile is read again (a few times at most, then "Review changed
// while the project was read: <project id>").
[[nodiscard]] Status update_turn_review(const Backend& backend, const std::string& project_id);

// Starts the visual report of the project in the background. Nothing starts on a thread without
// the runtime or once shutdown has begun; the task list's poisoned-lock message is the only
// failure.
[[nodiscard]] Status spawn_visual_report(const Backend& backend, const std::string& project_id,
                                         bool rebuild);

// Opens or creates the project's document history before an agent turn. The project is read
// with a split scan (scan_held_project_files_split): no large file is held whole, and a first
// commit, when the history takes one, writes the blobs of the files left unread as streams.
[[nodiscard]] Status ensure_history_for_turn(const Backend& backend, const std::string& project_id);
// The same, handing the project's files it scanned to `scanned` (set once the scan succeeded,
// whatever the history then does), so the turn's new proposal need not read them again: the
// unread files that a first commit read are copied out of the project as they are read, and the
// copies kept with the scan (SplitScan::copies), so that the proposal takes the bytes the history
// recorded.
[[nodiscard]] Status ensure_history_for_turn(const Backend& backend, const std::string& project_id,
                                             std::optional<SplitScan>& scanned);

// Stores a warning as the project's history warning (when there is one and the project is
// registered) and announces "project-history" with it (null without). Never fails.
void note_history_warning(const Backend& backend, const std::string& project_id,
                          const std::optional<std::string>& warning);

} // namespace quillora

#pragma once

#include "core/backend/backend.hpp"
#include "core/review/history_acceptance.hpp"
#include "platform/json/json_store.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

// {"active", "revision", "changes"} of the project's stored review; {"active": false,
// "changes": []} without one. An active review is read as a summary (no blob read, no changes).
// Takes the projects lock. The value of read_pending_review_pieces (review_listing.hpp).
[[nodiscard]] Result<Json> read_pending_review(const Backend& backend,
                                               const std::string& project_id);

// Keeps (`undo` false) or undoes the chosen paths of the pending review and answers
// {"accepted", "historyWarning"}. A keep is written to an acceptance intent first and recorded in
// the document history before the review changes; an undo puts the files back. From reading the
// review to storing it, the history step included, it holds the projects lock and the data
// folder's lock, so that resolutions in two instances sharing the data folder run one after the
// other. The caller holds the project operation lock.
[[nodiscard]] Result<Json>
accept_review_changes(const Backend& backend, const std::string& project_id,
                      std::vector<std::string> paths, bool undo,
                      const std::optional<std::string>& expected_revision);

// accept_review_changes under the project operation lock, taken without waiting: "Project
// operation in progress. Retry accepting changes." when another operation holds it.
[[nodiscard]] Result<Json>
resolve_review_paths(const Backend& backend, const std::string& project_id,
                     std::vector<std::string> paths, bool undo,
                     const std::optional<std::string>& expected_revision);

// Reads the after side of every reviewed path again, drops paths that are back to their state
// before the turn (removing a review left without changes), announces "project-review" and
// answers read_pending_review. The caller holds the project operation lock.
[[nodiscard]] Result<Json> refresh_review(const Backend& backend, const std::string& project_id);

// The start-up's repetition of the explicit keep of the project's acceptance intent `file` (as
// read from its file): the review is read, found as the intent saw it, and the intent claimed
// (see replay_claim.hpp) under the projects lock; the files are checked and the keep recorded in
// the history outside it; what is left of the review is stored under it again, and the intent
// deleted as a keep deletes it. Stores and answers what accept_review_changes would for the
// same keep. True when the keep was repeated (or another instance's replay has claimed it);
// false when it cannot be (the review is active or changed, a file changed on disk, the intent
// changed since): the caller decides what becomes of the intent then. A kill at any point leaves
// the intent for the next start.
[[nodiscard]] bool replay_kept_intent(const Backend& backend, const std::string& project_id,
                                      const IntentFile& file);

// Points of an acceptance at which tests stop the process or step in: the four of a keep, the
// finish of an intent file (finish_accept_intent) once the history holds it, before the file is
// deleted and before any lock of the data folder is taken, and an undone file once it has been
// found as the review left it, before it is written or removed, and once it is written or
// removed (restore_review_file).
enum class AcceptStep {
    IntentWritten,
    HistoryRecorded,
    ReviewStored,
    BeforeIntentDeleted,
    IntentFileRecorded,
    UndoFileChecked,
    UndoFileRestored
};
// Installs a hook called at each step (tests only; null removes it). Set it before keeps run.
void set_accept_step_hook(std::function<void(AcceptStep)> hook);
// Calls the hook, if any, with `step`.
void reach_accept_step(AcceptStep step);

} // namespace quillora

#pragma once

#include "core/backend/backend.hpp"
#include "core/backend/state_store.hpp"
#include "core/review/review.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace quillora {

// An undo of files of the stored review, recorded before its first file is put back:
// "undo-review-<projectId>.json" in the data folder, holding the revision of the review it
// undoes and the paths. The review file is changed only once every file is back, so a process
// killed in between leaves the review as it was and this record; finish_undo_intent then puts
// back what is left and removes the paths from the review, at the next start and before the
// project's next resolution or refresh.

// Writes the record of an undo of `paths` of `review`. `held` is the caller's guard of both
// locks. Fails with the UUID parser's message or the system's text.
[[nodiscard]] Status write_undo_intent(const Backend& backend, const ProjectsGuard& held,
                                       const std::string& project_id, const Review& review,
                                       const std::vector<std::string>& paths);

// The same for the review whose revision (review_revision, no extra texts) is `revision`.
[[nodiscard]] Status write_undo_intent(const Backend& backend, const ProjectsGuard& held,
                                       const std::string& project_id, const std::string& revision,
                                       const std::vector<std::string>& paths);

// Removes the project's record; a missing one is no failure. Fails with the system's text.
[[nodiscard]] Status remove_undo_intent(const Backend& backend, const ProjectsGuard& held,
                                        const std::string& project_id);

// Finishes an undo that the project's record says was cut short, if any: when the stored review
// is still the one the undo began from, each of its files still as the review left it is put
// back (one already back is left), the paths put back leave the review (a review left without
// changes is removed), and the record is removed. A record whose review has changed since (the
// undo was stored) or is gone is removed. A file changed since by someone else stays as it is
// and in the review. The review is read naming its blobs: its files are compared and put back a
// piece at a time (review_by_blobs.hpp). `held` is the caller's guard of both locks. Fails with the
// system's text, the reader's message or a path rule's message, leaving the record for a later try.
[[nodiscard]] Status finish_undo_intent(const Backend& backend, const ProjectsGuard& held,
                                        const std::string& project_id);

// The start-up's finish_undo_intent for the project `project_id`, taking the projects lock only
// around its steps on the data folder's stores: the record and the review are read, and the
// record claimed (see replay_claim.hpp), under it; the files are put back outside it; what is
// left of the review is stored and the record removed under it again. A record claimed by
// another instance's replay is left to that one. What is stored is what finish_undo_intent
// stores; a kill at any point leaves the record (or a review that no longer matches it) for the
// next start. Fails as finish_undo_intent, leaving the record for a later try.
[[nodiscard]] Status replay_undo_intent(const Backend& backend, const std::string& project_id);

// The path of the project's record ("undo-review-<projectId>.json" in the data folder); fails
// with the UUID parser's message or the data folder's failure.
[[nodiscard]] Result<std::filesystem::path> undo_intent_path(const Backend& backend,
                                                             const std::string& project_id);

// The ids of the projects with such a record in the data folder, in listing order.
std::vector<std::string> undo_intent_projects(const Backend& backend);

} // namespace quillora

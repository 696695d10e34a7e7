#pragma once

// The undo of chosen paths of the pending review, worked on through the review's blob ids.

#include "core/backend/backend.hpp"
#include "core/backend/state_store.hpp"
#include "core/projects/project_handle.hpp"
#include "core/visual/visual_review.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

// A fresh capture of the project's after build for the review's visual part, from the files read
// through the command's opening of the project (found at `root`): on success `visual.after` is
// its id and `state` "preparing", else no `after`, `state` "unavailable" and the failure's text.
void capture_visual_after(const Backend& backend, const std::string& project_id,
                          ProjectHandle& project, const std::filesystem::path& root,
                          VisualReview& visual);

// Undoes `paths` (sorted, without duplicates, not empty) of the stored review `review_path` of
// the project `root`, under the caller's guard `held` of the projects lock and the data folder's
// lock. The review is read naming its blobs, never with its contents: its revision and every
// file's check are hashed as streams, and each `before` version is written from its blob a
// piece at a time. Each path must be changed by the review ("No pending change for this file")
// and its file as the review left it ("File changed on disk: <path>. Refresh the review before
// accepting."); an `expected` revision must be the review's ("Review changed. Refresh before
// accepting."). The undo is recorded (write_undo_intent) before its first file is put back; a
// failure to put one back removes the record and answers the system's text alone. Then the
// paths leave the review, which is stored, or removed when no change is left.
[[nodiscard]] Status undo_review_paths(const Backend& backend, const ProjectsGuard& held,
                                       const std::string& project_id,
                                       const std::filesystem::path& root,
                                       const std::filesystem::path& review_path,
                                       const std::vector<std::string>& paths,
                                       const std::optional<std::string>& expected);

} // namespace quillora

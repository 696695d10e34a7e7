#pragma once

// The keep of reviewed files worked on through the review's blob ids: the acceptance intent is
// written and the history records the kept files from their blobs a piece at a time, so that a
// keep of a file of any size stays within the program's whole.

#include "core/backend/backend.hpp"
#include "core/projects/project_handle.hpp"
#include "core/review/review_by_blobs.hpp"
#include "platform/json/pretty_writer.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace quillora {

// Checks the files of a keep of `paths` of `review` in the project `root` (read through
// `project`): each has a pending change and is as the review left it (hashed as a stream), or as
// the history holds it already. Fails as the keep of a review loaded whole fails: "No pending
// change for this file", "File changed on disk: <path>. Refresh the review before accepting.",
// a failure of the system by its text alone.
[[nodiscard]] Status check_kept_blob_files(const std::filesystem::path& root,
                                           ProjectHandle& project, const BlobReview& review,
                                           const std::vector<std::string>& paths);

// Writes the acceptance intent of keeping `paths` of `review` to `target` (replacing it
// atomically): the text serialize_acceptance_intent makes of the review loaded whole, byte for
// byte, each content written from its blob a piece at a time and checked against its id on the
// way. Fails with k_review_chain_too_deep, "Cannot read review blob: <text>", "<blob>: changed
// while it was read" or the system's text; the target is then left as it was.
[[nodiscard]] Status write_blob_accept_intent(const std::filesystem::path& target,
                                              const BlobReview& review,
                                              const std::vector<std::string>& paths, bool implicit);

// Writes `level` of the chain of `review` (its top: the whole chain) as write_review writes the
// review loaded whole, each content a byte list read from its blob a piece at a time. `failed`
// is the writer's sink's first failure (success while there is none), which ends the writing at
// the next piece.
[[nodiscard]] Status write_blob_level(PrettyJsonWriter& out, const BlobReview& review,
                                      const StoredReview& level, const Status& failed);

// Records the kept `paths` of `review` in the project's history as one operation `operation_id`
// (record_accepted_review's commit), each content streamed from its blob into the repository.
[[nodiscard]] Status record_kept_blobs(const Backend& backend, const std::string& project_id,
                                       const BlobReview& review,
                                       const std::vector<std::string>& paths,
                                       const std::string& operation_id);

// Whether the history of the project at `root` has a first version (a commit at HEAD).
[[nodiscard]] bool history_has_first_version(const std::filesystem::path& root);

} // namespace quillora

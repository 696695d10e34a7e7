#pragma once

// The "visual_" operations of project_service, through which the front end drives the visual
// review of a pending review: "visual_report", "visual_pdf" {artifactId} and "visual_locations"
// {artifactId, path, start, end}.

#include "core/backend/backend.hpp"
#include "core/latex/latex_facade.hpp"
#include "platform/json/json_store.hpp"

#include <set>
#include <string>

namespace quillora {

struct Review;

// Runs one visual operation and answers its JSON text. Reads the stored review under the
// projects lock and gates on it ("Review is no longer pending", "This review has no captured
// baseline", "Review is still active"; "visual_report" answers short states instead);
// "visual_report" checks the project files against the `after` artifact, builds that artifact
// (without holding the projects lock), stores the outcome and answers the record or a short
// state. Other failures: "Missing artifactId", "Artifact does not belong to this review",
// "Missing path", "Missing start", "Missing end", "Unknown visual operation", and the texts of
// the services called. Blocking (a build may take a minute); any thread.
[[nodiscard]] Result<std::string> run_visual_operation(const Backend& backend,
                                                       const std::string& project_id,
                                                       const std::string& operation,
                                                       const Json& args);

// "visual_pdf" for an answer written in pieces: gated as run_visual_operation gates it, the
// artifact's PDF read through the process's memory account, its size reserved before it is read
// and the charge kept with the bytes until the answer is written; a PDF larger than the whole
// lets one read hold is refused before a byte is read, "<path> (<size> bytes): larger than the
// <n> bytes the program may hold". Blocking; any thread.
[[nodiscard]] Result<PdfAnswer> run_visual_pdf(const Backend& backend,
                                               const std::string& project_id, const Json& args);

// Adds the `before` and `after` ids of every visual record in the review's chain to `ids`.
void collect_review_artifacts(const Review& review, std::set<std::string>& ids);

} // namespace quillora

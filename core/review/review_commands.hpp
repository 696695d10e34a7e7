#pragma once

#include "core/backend/backend.hpp"
#include "platform/json/json_pieces.hpp"
#include "platform/json/json_store.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillora {

// The review commands' steps. Each opens an operation ("Backend is shutting down" once shutdown
// has begun) and blocks the calling thread (a blocking-pool thread) until its answer is ready.

// The pending review of the project.
[[nodiscard]] Result<Json> backend_project_review(const Backend& backend,
                                                  const std::string& project_id);
// The same answer as text in pieces, its contents' JSON strings made as it is written
// (read_pending_review_pieces).
[[nodiscard]] Result<JsonPieces> backend_project_review_pieces(const Backend& backend,
                                                               const std::string& project_id);

// Resolves one path; refused at once while another project operation runs.
[[nodiscard]] Status backend_resolve_review(const Backend& backend, const std::string& project_id,
                                            const std::string& path, bool undo);

// Resolves several paths against the revision the user saw, after waiting for the project
// operation lock. The work runs as a task that owns the operation, so shutdown waits for it.
[[nodiscard]] Result<Json>
backend_resolve_review_batch(const Backend& backend, const std::string& project_id,
                             std::vector<std::string> paths, bool undo,
                             const std::optional<std::string>& expected_revision);

} // namespace quillora

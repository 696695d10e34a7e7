#pragma once

// The refresh of the pending review's after side, worked on through the review's blob ids.

#include "core/backend/backend.hpp"
#include "platform/result.hpp"

#include <string>

namespace quillora {

// Under the projects lock (taken here): finishes an undo cut short, reads the stored review naming
// its blobs (every blob checked a piece at a time; "Wait for the agent to finish" for an active
// one), and stores each reviewed path's file as it is now as a blob, hashed and copied a piece at
// a time (a file over a few MiB is never held whole), as the path's after side; a path back to its
// state before the turn leaves the review. A review with a visual part gets a new generation and
// a fresh after build. What is left is stored, or the review removed when no change is left.
// Fails with a path rule's message, "<path>: <system text>" (a file standing where a folder on
// the way was counts as gone) or the store's failure.
[[nodiscard]] Status refresh_stored_review(const Backend& backend, const std::string& project_id);

} // namespace quillora

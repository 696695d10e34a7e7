#pragma once

// "proposal_compile": one side of an agent proposal, rendered as a reproducible visual-review
// build stored under the proposal's id.

#include "core/backend/backend.hpp"
#include "platform/json/json_pieces.hpp"
#include "platform/json/json_store.hpp"
#include "platform/result.hpp"

#include <string>

namespace quillora {

// Checks {proposalId, generation} against the proposal's state ("Missing proposalId", "Missing
// generation", the proposal store's messages, "Stale proposal build" for another project or
// generation), takes the `side` ("base" selects the base, anything else the result) of the
// generation's snapshot, reads `mainFile` ("Missing mainFile"), captures and builds it, and
// answers the JSON text of {artifactId, bytes, generation, locations, projectId, proposalId,
// threadId, workspaceId} in pieces: the PDF's bytes, read into memory reserved for them with the
// answers in flight (core/backend/answer_memory.hpp), stand for their text, made as it is written.
// Capture and build messages pass unchanged. Blocking; any thread; takes no backend-wide lock.
[[nodiscard]] Result<JsonPieces>
run_proposal_build(const Backend& backend, const std::string& project_id, const Json& args);

} // namespace quillora

#pragma once

#include "core/backend/backend.hpp"
#include "core/proposals/proposal_record.hpp"
#include "core/review/review.hpp"
#include "core/review/review_coding.hpp"

#include <optional>
#include <string>

namespace quillora {

// A new proposal's workspace: the copy of the project's files the agent works in, with the
// proposal's record and first snapshot beside it.

// Makes a new proposal in state "ready" at generation 0: its workspace holds `after`, its first
// snapshot `before` and `after`. What was written before a failure stays.
[[nodiscard]] Result<Proposal> copy_proposal_workspace(const Backend& backend,
                                                       const std::string& project_id,
                                                       const std::optional<std::string>& thread_id,
                                                       const FileMap& before, const FileMap& after,
                                                       const std::optional<std::string>& parent);

// A proposal just made for an agent turn: its record at generation 0 and its snapshot 0 as
// stored (each content named by its blob id).
struct CopiedProposal {
    Proposal proposal;
    StoredReview snapshot;
};

// Makes a new proposal like copy_proposal_workspace with `files` on both sides, and puts the
// blobs of generation 1 in place too (on disk before the snapshot file), so that the turn's
// snapshot, naming the same contents, is stored with store_review_naming_blobs alone.
[[nodiscard]] Result<CopiedProposal>
copy_proposal_workspace_for_turn(const Backend& backend, const std::string& project_id,
                                 const std::optional<std::string>& thread_id, const FileMap& files);

} // namespace quillora

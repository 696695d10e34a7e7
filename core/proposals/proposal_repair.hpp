#pragma once

#include "core/backend/backend.hpp"
#include "core/proposals/proposal_record.hpp"
#include "core/review/review.hpp"
#include "platform/fs/folder.hpp"
#include "platform/json/json_store.hpp"

#include <string>
#include <vector>

namespace quillora {

// The fixed start of a repair prompt; the repair intent follows it as compact JSON.
inline constexpr const char* k_repair_prompt =
    "Repair the proposal against the refreshed main document in this workspace. Cleanly merged "
    "changes are already present. Exact original base and intended result files, including "
    "binary assets, are available at .codexorvel/repair-intent/before and "
    ".codexorvel/repair-intent/after. Preserve other accepted work. Resolve these conflicts and "
    "intended changes, then leave the result for review; do not apply it. Diagnostics: ";

// Makes the repair proposal of `old` (state "original" afterwards): its workspace holds the
// merged files and, under ".codexorvel/repair-intent", the old base and result byte for byte.
// Each workspace file keeps the permission bits of the project's file (read through `project`,
// the project folder as the command opened it), else those the earlier workspace gave it.
// Answers {proposalId, prompt}. The caller holds the projects lock.
[[nodiscard]] Result<Json> repair_proposal(const Backend& backend, Folder project, Proposal old,
                                           const FileMap& current, const FileMap& merged,
                                           const std::vector<std::string>& conflicts,
                                           const Review& snapshot);

} // namespace quillora

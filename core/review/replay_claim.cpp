/*
 * Uses the advisory lock on a record's own file as the claim, so taking a claim and probing for
 * one are the same attempt.
 */
#include "core/review/replay_claim.hpp"

#include "core/review/history_acceptance.hpp"
#include "core/review/undo_intent.hpp"

namespace quillora {

Result<std::optional<FileLock>> claim_replay_record(const ProjectsGuard&,
                                                    const std::filesystem::path& record) {
    return FileLock::try_acquire(record);
}

Status check_no_replay_claim(const Backend& backend, const ProjectsGuard& held,
                             const std::string& project_id, std::string_view busy) {
    auto undo = TRY(undo_intent_path(backend, project_id));
    auto intent = TRY(accept_intent_path(backend, project_id));
    for (const auto* record : {&undo, &intent}) {
        // A record that is missing or cannot be opened is claimed by no one.
        auto claimed = claim_replay_record(held, *record);
        // Success without a lock means another holder has the record; a lock gained here ends with
        // this pass, before the next record is probed.
        if (claimed && !*claimed)
            return failure(std::string(busy));
    }
    return {};
}

} // namespace quillora

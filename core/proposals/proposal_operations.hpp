#pragma once

#include "core/backend/backend.hpp"
#include "core/proposals/proposal_record.hpp"
#include "platform/json/json_store.hpp"
#include "platform/runtime/memory_account.hpp"

#include <cstdint>
#include <string>

namespace quillora {

// The `project_service` operations whose names begin with "proposal_": list, read, discard,
// apply, repair and recover. Takes the projects lock where the operation needs it (never twice);
// runs on a blocking-pool thread without the project operation lock. The answer as JSON text, or
// the message of the first failing step.
[[nodiscard]] Result<std::string> run_proposal_operation(const Backend& backend,
                                                         const std::string& project_id,
                                                         const std::string& operation,
                                                         const Json& args);

// Loads the proposal and refuses it unless it belongs to the project and is at that generation
// ("Proposal changed; reload before reviewing") and is "ready", "interrupted" or "conflicts"
// ("Proposal is not ready for review").
[[nodiscard]] Result<Proposal> check_proposal_reviewable(const Backend& backend,
                                                         const std::string& project_id,
                                                         const std::string& proposal_id,
                                                         std::uint64_t generation);

// The listing entry of one proposal: its public fields and the files its current snapshot
// changes. The snapshot is read naming its blobs, every blob checked a piece at a time; only the
// changed contents are read, their room (the text and its JSON) counted in `room` before they are
// read and refused at once, by name, past what the whole lets them hold (read_listed_changes).
// Fails with the snapshot's message or that refusal.
[[nodiscard]] Result<Json> list_proposal_changes(const Backend& backend,
                                                 const std::string& project_id,
                                                 const Proposal& proposal,
                                                 MemoryAccount::Charge& room);
// The same, the room given back once the entry is made.
[[nodiscard]] Result<Json> list_proposal_changes(const Backend& backend,
                                                 const std::string& project_id,
                                                 const Proposal& proposal);

} // namespace quillora

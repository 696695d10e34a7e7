#include "core/proposals/application_recovery.hpp"
#include "core/proposals/thread_proposals.hpp"

namespace quillora {

// Proposal workspaces are created only by the agent's turns; until those run, no application
// can have been interrupted and no thread owns a proposal.
void recover_interrupted_application(const Backend&, ApplicationRecovery) {}

Status end_thread_proposals(const Backend&, const std::string&, const std::string&, ThreadEnd) {
    return {};
}

Status mark_proposals_cancelled(const Backend&, const std::string&, const std::string&) {
    return {};
}

} // namespace quillora

#include "core/proposals/application_recovery.hpp"
#include "core/proposals/proposal_store.hpp"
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

Result<Proposal> start_proposal(const Backend&, const std::string&,
                                const std::optional<std::string>&, std::optional<std::string>,
                                std::optional<std::string>) {
    return failure("Proposal workspaces are not available yet");
}

Result<std::filesystem::path> proposal_files_dir(const Backend& backend, const Proposal& proposal) {
    auto folder = TRY(proposal_dir(backend, proposal.id));
    return folder / "files";
}

Status set_proposal_thread(const Backend&, Proposal& proposal, const std::string& thread_id) {
    proposal.thread_id = thread_id;
    return {};
}

Status set_proposal_turn(const Backend&, const std::string&, const std::string&) {
    return {};
}

Status finish_proposal_turn(const Backend&, const std::string&, ThreadEnd) {
    return {};
}

Status end_turn_proposals(const Backend&, const std::string&, const std::string&,
                          const std::optional<std::string>&) {
    return {};
}

Status record_proposal_steering(const Backend&, const std::string&, const std::string&,
                                const std::string&) {
    return {};
}

} // namespace quillora

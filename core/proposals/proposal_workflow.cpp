#include "core/proposals/application_recovery.hpp"

namespace quillora {

// Proposal workspaces are created only by the agent's turns; until those run, no application
// can have been interrupted.
void recover_interrupted_application(const Backend&, ApplicationRecovery) {}

} // namespace quillora

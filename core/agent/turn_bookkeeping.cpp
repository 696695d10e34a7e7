#include "core/agent/turn_bookkeeping.hpp"

#include "core/agent/sessions.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "core/review/turn_review.hpp"

namespace quillora {

void turn_started_bookkeeping(const Backend&, const std::string&) {}

void turn_completed_bookkeeping(const Backend&, const nlohmann::json&) {}

void connection_end_bookkeeping(const Backend& backend) {
    auto sessions = load_sessions(backend);
    if (!sessions)
        return;
    for (const auto& session : *sessions) {
        (void)end_thread_proposals(backend, session.project_id, session.id, ThreadEnd::Interrupted);
        (void)update_turn_review(backend, session.project_id);
    }
}

} // namespace quillora

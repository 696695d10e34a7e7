/*
 * Brings proposals and reviews up to date when a turn starts, a turn completes or the agent's
 * connection ends. The two turn handlers find the project through the stored sessions and do
 * nothing for a thread that is not listed; the connection handler goes through the whole list.
 * Where both are done, proposals are ended before the review is updated.
 */
#include "core/agent/turn_bookkeeping.hpp"

#include "core/agent/sessions.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "core/review/history_acceptance.hpp"
#include "core/review/turn_review.hpp"

#include <optional>

namespace quillora {

namespace {

// The project of the thread's first session, when one lists it.
std::optional<std::string> session_project(const Backend& backend, const std::string& thread_id) {
    // An unreadable list counts as "not listed": the callers return nothing and so could not pass
    // the failure on.
    auto sessions = load_sessions(backend);
    if (!sessions)
        return std::nullopt;
    for (const auto& session : *sessions)
        if (session.id == thread_id)
            return session.project_id;
    return std::nullopt;
}

const nlohmann::json* params_member(const nlohmann::json& message, const char* key) {
    // The order of the tests matters, since operator[] on a const JSON object is undefined for a
    // missing key.
    if (!message.is_object() || !message.contains("params") || !message["params"].is_object())
        return nullptr;
    const auto& params = message["params"];
    auto found = params.find(key);
    return found == params.end() ? nullptr : &*found;
}

} // namespace

void turn_started_bookkeeping(const Backend& backend, const std::string& thread_id) {
    auto project = session_project(backend, thread_id);
    if (project)
        (void)settle_previous_review(backend, *project);
}

void turn_completed_bookkeeping(const Backend& backend, const nlohmann::json& message) {
    const auto* thread = params_member(message, "threadId");
    if (!thread || !thread->is_string())
        return;
    auto thread_id = thread->get<std::string>();
    auto project = session_project(backend, thread_id);
    if (!project)
        return;
    // Stays empty when the message has no text id for its turn; the proposals are ended all the
    // same, with no turn named.
    std::optional<std::string> turn_id;
    if (const auto* turn = params_member(message, "turn");
        turn && turn->is_object() && turn->contains("id") && (*turn)["id"].is_string())
        turn_id = (*turn)["id"].get<std::string>();
    (void)end_turn_proposals(backend, *project, thread_id, turn_id);
    (void)update_turn_review(backend, *project);
}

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

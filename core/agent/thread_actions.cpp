/*
 * Carries out a single action on a listed chat session. codex_thread first checks that the thread
 * belongs to the project, then either renames it in the stored list alone or sends the matching
 * request to the agent. Changes to the list go through rewrite_sessions, which loads it afresh
 * under the locks; the list read for the first check is never written back.
 */
#include "core/agent/thread_actions.hpp"

#include "core/agent/agent_connection.hpp"
#include "core/agent/sessions.hpp"
#include "core/backend/lifecycle.hpp"
#include "core/backend/state_store.hpp"
#include "core/review/project_lock.hpp"

#include <functional>

namespace quillora {

using nlohmann::json;

namespace {

bool is_listed(const std::vector<Session>& sessions, const std::string& project_id,
               const std::string& thread_id) {
    for (const auto& session : sessions)
        if (session.id == thread_id && session.project_id == project_id)
            return true;
    return false;
}

// Reloads the list, changes it and writes it back under the sessions lock.
Status rewrite_sessions(const Backend& backend,
                        const std::function<void(std::vector<Session>&)>& change) {
    // Both locks are held until the function returns, which makes load, change and store one step
    // for other threads and processes that take them. Keep this order, the process's own lock
    // first, since taking them the other way round elsewhere could deadlock.
    auto locked = TRY(backend->agent.session_map.lock());
    auto shared = TRY(lock_data_folder_across_processes(backend));
    auto sessions = TRY(load_sessions(backend));
    change(sessions);
    return store_sessions(backend, sessions);
}

} // namespace

Result<AgentReply> codex_thread(const Backend& backend, const std::string& project_id,
                                const std::string& thread_id, const std::string& action,
                                const std::optional<std::string>& title) {
    auto operation = TRY(begin_project_operation(backend, project_id));
    auto sessions = TRY(load_sessions(backend));
    if (!is_listed(sessions, project_id, thread_id))
        return failure("Unknown project session");

    if (action == "rename") {
        // Only an absent title becomes "Chat"; an empty string is stored as it is.
        std::string new_title = title.value_or("Chat");
        TRY(rewrite_sessions(backend, [&](std::vector<Session>& list) {
            for (auto& session : list) {
                if (session.id == thread_id && session.project_id == project_id) {
                    session.title = new_title;
                    break;
                }
            }
        }));
        return AgentReply{};
    }

    auto client = TRY(start_app_server(backend));
    std::string method;
    json params = {{"threadId", thread_id}};
    if (action == "read") {
        method = "thread/read";
        params["includeTurns"] = true;
    } else if (action == "delete" || action == "archive") {
        // Comes before the request, so a locked project stops the action before the agent has
        // deleted or archived anything.
        TRY(check_project_unlocked(backend, project_id));
        method = action == "delete" ? "thread/delete" : "thread/archive";
    } else {
        return failure("Unknown thread action");
    }
    auto result = TRY(agent_request(*client, method, std::move(params)));
    if (method != "thread/read") {
        TRY(rewrite_sessions(backend, [&](std::vector<Session>& list) {
            // Matches by thread id alone, unlike the rename, so a record of this thread under
            // another project goes as well.
            std::erase_if(list, [&](const Session& session) { return session.id == thread_id; });
        }));
    }
    return result;
}

} // namespace quillora

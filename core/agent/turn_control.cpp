#include "core/agent/turn_control.hpp"

#include "core/agent/agent_connection.hpp"
#include "core/agent/sessions.hpp"
#include "core/backend/lifecycle.hpp"
#include "core/projects/registry.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "platform/text/lossy_utf8.hpp"

namespace quillora {

using nlohmann::json;

std::string replace_project_root(const std::string& text, const std::string& root) {
    if (root.empty())
        return text;
    std::string out;
    std::size_t at = 0;
    for (auto found = text.find(root); found != std::string::npos; found = text.find(root, at)) {
        out.append(text, at, found - at);
        out.push_back('.');
        at = found + root.size();
    }
    out.append(text, at);
    return out;
}

Result<json> codex_control(const Backend& backend, const std::string& project_id,
                           const std::string& thread_id, const std::string& turn_id,
                           const std::optional<std::string>& prompt) {
    auto operation = TRY(begin_operation(backend));
    auto sessions = TRY(load_sessions(backend));
    bool listed = false;
    for (const auto& session : sessions)
        listed = listed || (session.project_id == project_id && session.id == thread_id);
    if (!listed)
        return failure("Unknown session");
    auto client = TRY(start_app_server(backend));

    if (!prompt) {
        TRY(mark_proposals_cancelled(backend, project_id, thread_id));
        return agent_request(*client, "turn/interrupt",
                             json{{"threadId", thread_id}, {"turnId", turn_id}});
    }

    auto project = TRY(find_project(backend, project_id));
    auto text = replace_project_root(*prompt, lossy_path_text(project.root));
    auto result =
        TRY(agent_request(*client, "turn/steer",
                          json{{"threadId", thread_id},
                               {"expectedTurnId", turn_id},
                               {"input", json::array({{{"type", "text"}, {"text", text}}})}}));
    TRY(record_steer_prompt(backend, project_id, thread_id, text));
    return result;
}

} // namespace quillora

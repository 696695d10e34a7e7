#include "core/agent/turn_start.hpp"

#include "core/agent/developer_instructions.hpp"
#include "core/agent/sessions.hpp"
#include "core/backend/state_store.hpp"
#include "core/proposals/thread_proposals.hpp"

namespace quillora {

using nlohmann::json;

namespace {

json thread_params(const TurnRequest& request, const std::string& workspace) {
    const bool excluded = request.temporary == TemporaryFolders::Excluded;
    json params = {
        {"cwd", workspace},
        {"approvalPolicy", "on-request"},
        {"approvalsReviewer", "user"},
        {"sandbox", "workspace-write"},
        {"config",
         {{"sandbox_workspace_write.network_access", false},
          {"sandbox_workspace_write.writable_roots", json::array()},
          {"sandbox_workspace_write.exclude_tmpdir_env_var", excluded},
          {"sandbox_workspace_write.exclude_slash_tmp", excluded}}},
        {"developerInstructions", k_developer_instructions},
    };
    if (request.model && !request.model->empty())
        params["model"] = *request.model;
    return params;
}

json turn_params(const TurnRequest& request, const std::string& thread_id,
                 const std::string& workspace) {
    const bool excluded = request.temporary == TemporaryFolders::Excluded;
    json input = json::array({{{"type", "text"}, {"text", request.prompt}}});
    // The agent reads "url"; the protocol's documents name the member "imageUrl": both carry it.
    for (const auto& image : request.images)
        input.push_back({{"type", "image"}, {"imageUrl", image}, {"url", image}});
    json params = {
        {"threadId", thread_id},
        {"input", std::move(input)},
        {"cwd", workspace},
        {"sandboxPolicy",
         {{"type", "workspaceWrite"},
          {"writableRoots", json::array({workspace})},
          {"networkAccess", false},
          {"excludeTmpdirEnvVar", excluded},
          {"excludeSlashTmp", excluded}}},
    };
    if (request.effort && !request.effort->empty())
        params["effort"] = *request.effort;
    return params;
}

Status record_session(const Backend& backend, const std::string& project_id,
                      const std::string& thread_id, const std::string& prompt) {
    auto locked = TRY(backend->agent.session_map.lock());
    auto shared = TRY(lock_data_folder_across_processes(backend));
    auto sessions = TRY(load_sessions(backend));
    for (const auto& session : sessions)
        if (session.id == thread_id)
            return {};
    sessions.push_back({project_id, thread_id, first_characters(prompt, 70)});
    return store_sessions(backend, sessions);
}

} // namespace

std::string first_characters(const std::string& text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            ++at;
    }
    return text.substr(0, at);
}

Result<AgentReply> request_turn_thread(AgentConnection& client, const TurnRequest& request) {
    auto params = thread_params(request, request.workspace.string());
    std::string method = "thread/start";
    if (request.thread_id) {
        params["threadId"] = *request.thread_id;
        method = "thread/resume";
    }
    return agent_request(client, method, std::move(params));
}

Result<AgentReply> start_agent_turn(const Backend& backend, AgentConnection& client,
                                    Proposal& proposal, const TurnRequest& request) {
    return start_agent_turn(backend, client, proposal, request,
                            request_turn_thread(client, request));
}

Result<AgentReply> start_agent_turn(const Backend& backend, AgentConnection& client,
                                    Proposal& proposal, const TurnRequest& request,
                                    Result<AgentReply> thread_answer) {
    const std::string workspace = request.workspace.string();
    std::string thread_id;
    {
        // Only the thread's id is kept: the reply and its room go before the turn is asked for.
        auto thread_reply = TRY(std::move(thread_answer));
        const json& value = thread_reply.value;
        const json* id = nullptr;
        if (value.is_object() && value.contains("thread") && value["thread"].is_object() &&
            value["thread"].contains("id"))
            id = &value["thread"]["id"];
        if (!id || !id->is_string())
            return failure("Missing thread ID");
        thread_id = id->get<std::string>();
    }

    TRY(set_proposal_thread(backend, proposal, thread_id));
    TRY(record_session(backend, request.project_id, thread_id, request.prompt));
    (void)emit_codex_event(backend,
                           json{{"method", "orvel/session"},
                                {"params",
                                 {{"projectId", request.project_id},
                                  {"threadId", thread_id},
                                  {"chatId", request.chat_id ? json(*request.chat_id) : json()},
                                  {"proposalId", proposal.id}}}});

    auto turn_reply =
        TRY(agent_request(client, "turn/start", turn_params(request, thread_id, workspace)));
    json turn;
    if (turn_reply.value.is_object())
        if (auto found = turn_reply.value.find("turn"); found != turn_reply.value.end())
            turn = std::move(*found);
    if (turn.is_object() && turn.contains("id") && turn["id"].is_string())
        TRY(set_proposal_turn(backend, proposal.id, turn["id"].get<std::string>()));
    // The turn is answered with the room its reply holds.
    return AgentReply{
        json{{"proposalId", proposal.id}, {"threadId", thread_id}, {"turn", std::move(turn)}},
        std::move(turn_reply.room)};
}

} // namespace quillora

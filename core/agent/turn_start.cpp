#include "core/agent/turn_start.hpp"

#include "core/agent/developer_instructions.hpp"
#include "core/agent/sessions.hpp"
#include "core/backend/state_store.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "platform/fs/record_batch.hpp"
#include "platform/runtime/thread_pool.hpp"

#include <optional>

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

// Records the thread `thread_id` in the proposal's record and, unless listed, the session in the
// sessions file, both placed by one flush of `records` (their names are left to the caller's
// RecordBatch::flush_names); the record is announced once named.
Status record_thread(const Backend& backend, RecordBatch& records, Proposal& proposal,
                     const std::string& project_id, const std::string& thread_id,
                     const std::string& prompt) {
    // The sessions' lock before the projects lock, whose data folder lock every writer of the
    // sessions takes after the sessions' own.
    auto sessions_held = TRY(backend->agent.session_map.lock());
    auto guard = TRY(lock_projects(backend));
    auto sessions = TRY(load_sessions(backend));
    bool listed = false;
    for (const auto& session : sessions)
        listed = listed || session.id == thread_id;
    auto recorded = proposal;
    recorded.thread_id = thread_id;
    TRY(stage_proposal_state(backend, recorded, records));
    if (!listed) {
        sessions.push_back({project_id, thread_id, first_characters(prompt, 70)});
        TRY(stage_sessions(backend, sessions, records));
    }
    TRY(records.place());
    proposal.thread_id = thread_id;
    return {};
}

// The names placed by a record batch, put on disk on another thread (or at the first wait where
// no thread takes it) while the caller goes on; waited for at the latest when the handle goes.
class NamesFlushedBeside {
  public:
    explicit NamesFlushedBeside(RecordBatch& records) : m_records(records) {
        if (runtime_available())
            m_task = try_spawn([&records] { return records.flush_names(); });
    }
    NamesFlushedBeside(const NamesFlushedBeside&) = delete;
    NamesFlushedBeside& operator=(const NamesFlushedBeside&) = delete;
    ~NamesFlushedBeside() { (void)wait(); }

    // Waits until the names are on disk; the flush's outcome.
    Status wait() {
        if (!m_outcome) {
            auto joined = join_value(m_task);
            m_outcome = joined ? std::move(*joined) : m_records.flush_names();
        }
        return *m_outcome;
    }

  private:
    RecordBatch& m_records;
    std::optional<Task<Status>> m_task;
    std::optional<Status> m_outcome;
};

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

    RecordBatch records;
    TRY(record_thread(backend, records, proposal, request.project_id, thread_id, request.prompt));
    // The records are whole on disk; their names go there while the turn is asked for (a power
    // cut meanwhile ends the turn as well), and the answer waits for them.
    NamesFlushedBeside names(records);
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
    TRY(names.wait());
    // The turn is answered with the room its reply holds.
    return AgentReply{
        json{{"proposalId", proposal.id}, {"threadId", thread_id}, {"turn", std::move(turn)}},
        std::move(turn_reply.room), turn_reply.room_bytes};
}

} // namespace quillora

#include "core/agent/prompt_sending.hpp"

#include "core/agent/agent_connection.hpp"
#include "core/agent/sessions.hpp"
#include "core/agent/temporary_folders.hpp"
#include "core/agent/turn_control.hpp"
#include "core/agent/turn_start.hpp"
#include "core/backend/lifecycle.hpp"
#include "core/projects/registry.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "core/review/review_file.hpp"
#include "core/review/turn_review.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/process/executable_file.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/text/lossy_utf8.hpp"

namespace quillora {

using nlohmann::json;

namespace {

bool is_transport_failure(const std::string& text) {
    return text.find("timed out") != std::string::npos ||
           text.find("disconnected") != std::string::npos ||
           text.find("process exited") != std::string::npos;
}

// A thread request sent on another thread ahead of the turn's start; waited for when it goes,
// however the command ends.
struct EarlyThread {
    std::optional<Task<Result<AgentReply>>> task;

    EarlyThread() = default;
    EarlyThread(const EarlyThread&) = delete;
    EarlyThread& operator=(const EarlyThread&) = delete;
    ~EarlyThread() { (void)take(); }

    // Its answer, when one was asked for and a thread took the request.
    std::optional<Result<AgentReply>> take() { return join_value(task); }
};

Status check_listed_session(const Backend& backend, const std::string& project_id,
                            const std::string& thread_id) {
    auto sessions = TRY(load_sessions(backend));
    for (const auto& session : sessions)
        if (session.id == thread_id && session.project_id == project_id)
            return {};
    return failure("Unknown project session");
}

} // namespace

Result<AgentReply> codex_send(const Backend& backend, PromptArguments arguments) {
    auto operation = TRY(begin_project_operation(backend, arguments.project_id));
    auto project = TRY(find_project(backend, arguments.project_id));
    auto review_path = TRY(review_file_path(backend, arguments.project_id));
    if (exists_following_links(review_path))
        return failure("Resolve the legacy project review before starting concurrent proposals");
    auto client = TRY(start_app_server(backend));

    auto project_guard = backend->agent.project_operation_lock.lock();
    if (arguments.thread_id)
        TRY(check_listed_session(backend, arguments.project_id, *arguments.thread_id));
    std::optional<SplitScan> project_files;
    note_history_warning(backend, arguments.project_id, [&]() -> std::optional<std::string> {
        auto prepared = ensure_history_for_turn(backend, arguments.project_id, project_files);
        if (prepared)
            return std::nullopt;
        return prepared.error();
    }());
    TurnRequest request;
    request.project_id = arguments.project_id;
    request.prompt = replace_project_root(arguments.prompt, lossy_path_text(project.root));
    // The agent inherits this process's TMPDIR.
    request.temporary = temporary_folders_for(project.root, environment_variable("TMPDIR"));
    request.thread_id = arguments.thread_id;
    request.model = arguments.model;
    request.effort = arguments.effort;
    request.images = arguments.images;
    request.chat_id = arguments.chat_id;
    // A new proposal's thread is asked for as soon as its workspace holds the files, so that the
    // agent opens it while the proposal's records are written; the turn starts only after them.
    EarlyThread early;
    auto ask_thread = [&](const Proposal& made) {
        auto workspace = proposal_files_dir(backend, made);
        if (!workspace || !is_valid_utf8(workspace->string()) || !runtime_available())
            return;
        // The thread's request names no prompt and no images.
        TurnRequest asked;
        asked.workspace = *workspace;
        asked.temporary = request.temporary;
        asked.thread_id = request.thread_id;
        asked.model = request.model;
        early.task.emplace(spawn([client, asked = std::move(asked)]() -> Result<AgentReply> {
            // Whatever escapes is this request's failure: a failed join means only that no
            // thread took the request, which is then sent again.
            try {
                return request_turn_thread(*client, asked);
            } catch (...) {
                return failure(describe_panic(std::current_exception()));
            }
        }));
    };
    auto chat_copy = arguments.chat_id;
    auto started = start_proposal(backend, arguments.project_id, arguments.thread_id,
                                  std::move(arguments.history_prompt), chat_copy,
                                  std::move(project_files), ask_thread);
    if (!started) {
        // A thread already asked for is left unused; a transport failure meanwhile ends the
        // connection, as it does for a turn.
        auto answered = early.take();
        if (answered && !*answered && is_transport_failure(answered->error()))
            (void)close_agent_client(*client);
        return std::unexpected(std::move(started.error()));
    }
    auto& proposal = *started;

    auto turn = [&]() -> Result<AgentReply> {
        auto workspace = TRY(proposal_files_dir(backend, proposal));
        if (!is_valid_utf8(workspace.string()))
            return failure("Non-UTF-8 workspace path");
        request.workspace = workspace;
        (void)emit_project_review(backend, json{{"projectId", arguments.project_id}});
        // A thread request that no thread could take is sent here instead.
        if (auto answered = early.take(); answered)
            return start_agent_turn(backend, *client, proposal, request, std::move(*answered));
        return start_agent_turn(backend, *client, proposal, request);
    }();
    if (turn)
        return turn;
    if (is_transport_failure(turn.error()))
        (void)close_agent_client(*client);
    (void)finish_proposal_turn(backend, proposal.id, ThreadEnd::Interrupted);
    return turn;
}

} // namespace quillora

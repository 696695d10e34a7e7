/*
 * Connects the codex_* commands of the front end to the agent functions in core. Each handler
 * takes the backend first, then reads its arguments by key, and leaves at the first failure, so a
 * missing backend is reported before a bad argument. Most results pass through `reply_outcome`,
 * which keeps an answer's memory room alive together with its text; `codex_set_path` and
 * `codex_respond` go through `to_outcome`, and the session list is written out as raw JSON.
 */
#include "shell/commands/agent_commands.hpp"
#include "shell/commands/try_command.hpp"

#include "core/agent/agent_executable.hpp"
#include "core/agent/agent_status.hpp"
#include "core/agent/prompt_sending.hpp"
#include "core/agent/request_answers.hpp"
#include "core/agent/sessions.hpp"
#include "core/agent/thread_actions.hpp"
#include "core/agent/turn_control.hpp"
#include "platform/json/json_release.hpp"

namespace quillora {

namespace {

// The answer made from an agent's value while its room is held. The room goes on with the
// answer's text and is given back once it is written: the text, made while the value is still
// held, is never held outside the account before the writer counts it.
CommandOutcome reply_outcome(Result<AgentReply> reply) {
    if (!reply)
        return std::unexpected(OrderedJson(std::move(reply.error())));
    // Without a room there is nothing to carry along, so the value becomes an ordinary reply.
    if (!reply->room)
        return Reply(reply->value);
    JsonPieces pieces;
    pieces.emplace_back(Reply(reply->value).text());
    // The value can go only after its text has been made; from here on just the text and the room
    // travel with the answer.
    release_json(reply->value);
    // The room follows the text in the list, and moving it there keeps it held after this function
    // returns.
    pieces.emplace_back(std::move(reply->room));
    return Reply::pieces(std::move(pieces));
}

CommandOutcome status_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    return reply_outcome(codex_status(backend));
}

CommandOutcome set_path_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto path = TRY_COMMAND(call.text("path"));
    return to_outcome(codex_set_path(backend, path));
}

CommandOutcome account_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto action = TRY_COMMAND(call.text("action"));
    return reply_outcome(codex_account(backend, action));
}

CommandOutcome sessions_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto project_id = TRY_COMMAND(call.text("projectId"));
    return Reply::raw(TRY_COMMAND(codex_sessions(backend, project_id)).dump());
}

CommandOutcome thread_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto project_id = TRY_COMMAND(call.text("projectId"));
    auto thread_id = TRY_COMMAND(call.text("threadId"));
    auto action = TRY_COMMAND(call.text("action"));
    // A missing or null title reaches `codex_thread` as an empty optional, whatever the action is.
    auto title = TRY_COMMAND(call.optional_text("title"));
    return reply_outcome(codex_thread(backend, project_id, thread_id, action, title));
}

// Every field is type-checked before anything is sent, including the unused mainDocument: a number
// there fails the command, while a missing key or null passes.
CommandOutcome send_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    PromptArguments arguments;
    arguments.project_id = TRY_COMMAND(call.text("projectId"));
    arguments.thread_id = TRY_COMMAND(call.optional_text("threadId"));
    arguments.prompt = TRY_COMMAND(call.text("prompt"));
    arguments.model = TRY_COMMAND(call.optional_text("model"));
    arguments.effort = TRY_COMMAND(call.optional_text("effort"));
    // A missing list and an empty one both arrive as no images, so `codex_send` cannot tell them
    // apart.
    arguments.images =
        TRY_COMMAND(call.optional_texts("images")).value_or(std::vector<std::string>{});
    // Accepted for the front end; the turn does not use it.
    TRY_COMMAND(call.optional_text("mainDocument"));
    arguments.history_prompt = TRY_COMMAND(call.optional_text("historyPrompt"));
    arguments.chat_id = TRY_COMMAND(call.optional_text("chatId"));
    return reply_outcome(codex_send(backend, std::move(arguments)));
}

CommandOutcome control_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto project_id = TRY_COMMAND(call.text("projectId"));
    auto thread_id = TRY_COMMAND(call.text("threadId"));
    auto turn_id = TRY_COMMAND(call.text("turnId"));
    auto prompt = TRY_COMMAND(call.optional_text("prompt"));
    return reply_outcome(codex_control(backend, project_id, thread_id, turn_id, prompt));
}

CommandOutcome respond_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    // `value` takes any JSON type, null included, so the id may be a number or a string; only a
    // missing key fails. Both reads move the value out of the arguments, so neither key can be
    // usefully read twice.
    auto id = TRY_COMMAND(call.value("id"));
    auto result = TRY_COMMAND(call.value("result"));
    return to_outcome(codex_respond(backend, id, result));
}

} // namespace

void add_agent_commands(CommandTable& table) {
    table.add("codex_status", RunMode::Async, status_command);
    table.add("codex_set_path", RunMode::Async, set_path_command);
    table.add("codex_account", RunMode::Async, account_command);
    table.add("codex_sessions", RunMode::Async, sessions_command);
    table.add("codex_thread", RunMode::Async, thread_command);
    table.add("codex_send", RunMode::Async, send_command);
    table.add("codex_control", RunMode::Async, control_command);
    table.add("codex_respond", RunMode::Async, respond_command);
}

} // namespace quillora

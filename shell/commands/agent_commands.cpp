#include "shell/commands/agent_commands.hpp"
#include "shell/commands/try_command.hpp"

#include "core/agent/agent_executable.hpp"
#include "core/agent/agent_status.hpp"
#include "core/agent/sessions.hpp"
#include "core/agent/thread_actions.hpp"

namespace quillora {

namespace {

CommandOutcome status_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    return to_outcome(codex_status(backend));
}

CommandOutcome set_path_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto path = TRY_COMMAND(call.text("path"));
    return to_outcome(codex_set_path(backend, path));
}

CommandOutcome account_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto action = TRY_COMMAND(call.text("action"));
    return to_outcome(codex_account(backend, action));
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
    auto title = TRY_COMMAND(call.optional_text("title"));
    return to_outcome(codex_thread(backend, project_id, thread_id, action, title));
}

} // namespace

void add_agent_commands(CommandTable& table) {
    table.add("codex_status", RunMode::Async, status_command);
    table.add("codex_set_path", RunMode::Async, set_path_command);
    table.add("codex_account", RunMode::Async, account_command);
    table.add("codex_sessions", RunMode::Async, sessions_command);
    table.add("codex_thread", RunMode::Async, thread_command);
}

} // namespace quillora

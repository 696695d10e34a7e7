#pragma once

#include "shell/dispatcher.hpp"

namespace quillora {

// The agent connection's commands, all asynchronous: codex_status, codex_set_path,
// codex_account, codex_sessions, codex_thread, codex_send, codex_control, codex_respond.
void add_agent_commands(CommandTable& table);

} // namespace quillora

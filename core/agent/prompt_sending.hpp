#pragma once

#include "core/agent/agent_reply.hpp"
#include "core/backend/backend.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quillora {

// The arguments of one prompt, as the front end sends them.
struct PromptArguments {
    std::string project_id;
    std::optional<std::string> thread_id;
    std::string prompt;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::vector<std::string> images;
    std::optional<std::string> history_prompt;
    std::optional<std::string> chat_id;
};

// Runs one prompt as an agent turn in the chat's proposal: refuses while a stored review exists,
// connects, then under the project mutex prepares the history, starts (or continues) the
// proposal and starts the thread and turn with the project's root written as "." in the prompt.
// The turn may write only in the workspace and, unless the project and the agent's temporary
// folders meet, in /tmp and TMPDIR.
// Returns {threadId, turn, proposalId}, with the room the agent's turn holds. When the turn cannot
// be started the proposal ends "interrupted", and a transport failure also closes the connection.
// Blocks; any thread.
[[nodiscard]] Result<AgentReply> codex_send(const Backend& backend, PromptArguments arguments);

} // namespace quillora

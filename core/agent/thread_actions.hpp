#pragma once

#include "core/agent/agent_reply.hpp"
#include "core/backend/backend.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quillora {

// One action on a chat session of the project: "rename" (title, or "Chat" when none) changes
// sessions.json only; "read", "delete" and "archive" ask the agent ("thread/read" with its
// turns, "thread/delete", "thread/archive"; the last two only while the project is unlocked) and
// return its result unchanged (with its room), the last two removing the session once the agent
// confirmed. "Unknown project session" for a thread not listed for the project, "Unknown thread
// action" for any other action. Every rewrite of sessions.json reloads the list under the sessions
// lock, so a session recorded meanwhile survives. Blocks; any thread.
[[nodiscard]] Result<AgentReply> codex_thread(const Backend& backend, const std::string& project_id,
                                              const std::string& thread_id,
                                              const std::string& action,
                                              const std::optional<std::string>& title);

} // namespace quillora

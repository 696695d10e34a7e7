#pragma once

#include "core/agent/agent_reply.hpp"
#include "core/backend/backend.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace quillora {

// {binary, version, account, models}: the agent program's path, its "--version" output
// (trimmed, bounded by `version_limit` and the shutdown), and the results of "account/read" and
// "model/list" on the live connection, with the room the agent's values hold. All or nothing:
// the first failing step's message. Blocks; any thread.
[[nodiscard]] Result<AgentReply>
codex_status(const Backend& backend,
             std::chrono::milliseconds version_limit = std::chrono::seconds(5));

// Sends the account request that `action` selects ("login", "device", "logout") on the live
// connection, started first even for an unknown action ("Unknown account action"), and returns
// its result unchanged, with its room. Blocks; any thread.
[[nodiscard]] Result<AgentReply> codex_account(const Backend& backend, const std::string& action);

} // namespace quillora

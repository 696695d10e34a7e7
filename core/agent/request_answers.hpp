#pragma once

#include "core/backend/backend.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace quillora {

// What the answer policy knows of the turn a request belongs to.
struct AnswerScope {
    // The running or repairing proposal's workspace; none outside such a proposal.
    std::optional<std::filesystem::path> workspace;
    // For a file-change request: the paths its item announced, when the item is known.
    std::optional<std::set<std::string>> file_change_paths;
};

// The permission policy for the answer `answer` to the kept agent request `request`. In a
// proposal it may grant rights only for the current turn and only inside the workspace, never
// persistent approvals; outside one it may grant no write root at all. The first failing check's
// message, nothing sent then. Pure apart from the path check of a grant inside the workspace.
[[nodiscard]] Status check_agent_answer(const nlohmann::json& request, const nlohmann::json& answer,
                                        const AnswerScope& scope);

// Whether `path` lies in `workspace` (component-wise, "/" and "\" separate, "." and repeated
// separators ignored, a drive letter compared without case) and passes the project-relative
// path check below it; else the check's message.
[[nodiscard]] Status check_workspace_path(const std::string& path,
                                          const std::filesystem::path& workspace);

// Answers the agent's pending request `id` with `result` after the policy passed: "Request
// already resolved" when it is no longer pending; the policy's message leaves it pending.
// Blocks; any thread.
[[nodiscard]] Status codex_respond(const Backend& backend, const nlohmann::json& id,
                                   const nlohmann::json& result);

} // namespace quillora

#pragma once

#include "core/agent/agent_reply.hpp"
#include "core/backend/backend.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quillora {

// Interrupts the running turn (no prompt: the thread's running proposals are marked
// cancel-requested first) or steers it with the prompt (the project's root written as "."; the
// text is then added to the prompt lists of the thread's running proposals and of the project's
// pending review, when these record prompts). Returns the agent's
// result unchanged, with its room; "Unknown session" for a thread the project does not list.
// Blocks; any thread.
[[nodiscard]] Result<AgentReply>
codex_control(const Backend& backend, const std::string& project_id, const std::string& thread_id,
              const std::string& turn_id, const std::optional<std::string>& prompt);

// `text` with every occurrence of `root` (left to right, not overlapping) replaced by "." where
// the root ends a path name: the end of the text, a path separator, white space or a quotation
// mark follows it. The root inside a longer name ("<root>2/a.tex") stays as it is.
std::string replace_project_root(const std::string& text, const std::string& root);

} // namespace quillora

#pragma once

#include "core/agent/agent_connection.hpp"
#include "core/backend/backend.hpp"
#include "platform/process/piped_child.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>

namespace quillora {

// The one reader of an agent program's output, run as a background task from the program's
// start until its output ends (or a line is not UTF-8, longer than the reader's limit, deeper
// than the JSON reader accepts or costlier than k_agent_line_value_bytes: the first two end the
// connection, the others are dropped), or until
// the program is being killed (what it wrote last is not read). Each line's value is built within
// room reserved for it in the process's memory account (peer_json_room), waiting while the work
// in flight leaves too little; a leading byte-order mark is skipped. Completes replies (a reply
// that is dropped fails its waiting request at once with "Codex reply refused: " and the cause),
// keeps the five answerable agent requests and refuses the others, records running turns,
// forwards every message with a method as "codex-event" ("turn/completed" after its bookkeeping,
// on a handler task), and at the end ends the program, fails the waiting requests with "Codex
// process exited" (after a line past the limit, "Codex disconnected: line longer than <n>
// bytes"), finishes the turns' bookkeeping, empties the backend's slot when it still holds this
// connection and emits "connection/closed".
void read_agent_output(LineReader output, std::shared_ptr<AgentConnection> client, Backend backend);

// What the value of one line of the agent may cost in memory, counted as it is read
// (parse_json_within); the line itself is at most 128 MiB. A line that would cost more is
// dropped like one that is not JSON; a reply among them fails its waiting request at once with
// "Codex reply refused: value larger than 268435456 bytes in memory".
inline constexpr std::size_t k_agent_line_value_bytes = std::size_t(256) << 20;

// Whether the agent request method is one that the front end can answer.
bool is_kept_agent_request(const std::string& method);

// Removes the kept requests whose params.threadId is the text `thread_id`.
void drop_thread_requests(std::map<std::string, std::shared_ptr<const KeptAgentRequest>>& requests,
                          const std::string& thread_id);

} // namespace quillora

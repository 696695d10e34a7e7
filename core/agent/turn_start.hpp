#pragma once

#include "core/agent/agent_connection.hpp"
#include "core/agent/temporary_folders.hpp"
#include "core/backend/backend.hpp"
#include "core/proposals/proposal_record.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

// What one turn start needs besides the connection and the proposal.
struct TurnRequest {
    std::string project_id;
    std::string prompt;              // already rewritten for the workspace
    std::filesystem::path workspace; // the agent's working folder and writable root
    // Whether /tmp and TMPDIR are writable too (beside the workspace, which always is).
    TemporaryFolders temporary = TemporaryFolders::Writable;
    std::optional<std::string> thread_id; // present: resume that thread
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::vector<std::string> images; // data URLs, in order
    std::optional<std::string> chat_id;
};

// Opens or resumes the thread in the workspace's sandbox, ties it to the proposal and records it as
// a chat session of the project (under the sessions lock; both records flushed together), announces
// "orvel/session" and starts the turn; the records' names reach the disk while the turn is asked
// for, and the answer waits for them. Returns {threadId, turn, proposalId} with the room the
// agent's turn holds, or the first failing step's message ("Missing thread ID" when the agent names
// no thread). Nothing done before a failure is undone. Blocks.
[[nodiscard]] Result<AgentReply> start_agent_turn(const Backend& backend, AgentConnection& client,
                                                  Proposal& proposal, const TurnRequest& request);

// Sends the "thread/start" ("thread/resume" for the request's thread) that start_agent_turn
// begins with and waits for its result. Any thread; blocks up to the request timeout.
[[nodiscard]] Result<AgentReply> request_turn_thread(AgentConnection& client,
                                                     const TurnRequest& request);

// start_agent_turn once the thread's request has been answered (`thread_reply`, from
// request_turn_thread with the same request), which it goes on from.
[[nodiscard]] Result<AgentReply> start_agent_turn(const Backend& backend, AgentConnection& client,
                                                  Proposal& proposal, const TurnRequest& request,
                                                  Result<AgentReply> thread_reply);

// The first `count` Unicode scalar values of UTF-8 `text`.
std::string first_characters(const std::string& text, std::size_t count);

} // namespace quillora

#pragma once

#include "core/backend/backend.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace quillora {

// Keep proposals and reviews in step with the agent's turns. Called by the agent's message
// reader; each drops every failure of what it calls and returns when done.

// A turn started in `thread_id` ("turn/started" with a text thread and turn id). Reader task.
void turn_started_bookkeeping(const Backend& backend, const std::string& thread_id);

// A turn completed ("turn/completed" message). A handler task on the pool.
void turn_completed_bookkeeping(const Backend& backend, const nlohmann::json& message);

// The agent's output ended: every session's running proposals end interrupted and the
// projects' reviews are brought up to date. Reader task.
void connection_end_bookkeeping(const Backend& backend);

} // namespace quillora

#pragma once

#include "platform/result.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/poison_mutex.hpp"
#include "platform/runtime/thread_pool.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

// What the backend's shutdown needs of a running agent program. Implemented by the agent
// connection; thread-safe.
class AgentClient {
  public:
    virtual ~AgentClient() = default;
    // A copy of the running turns, thread id to turn id.
    [[nodiscard]] virtual Result<std::map<std::string, std::string>> running_turns() = 0;
    // One request, answered or abandoned by the deadline.
    [[nodiscard]] virtual Result<nlohmann::json>
    request(const std::string& method, nlohmann::json params,
            std::chrono::steady_clock::time_point deadline) = 0;
    // Ends the program and waits for it; failures are ignored.
    virtual void terminate_and_wait() = 0;
};

// Limits of the agent connection; set before the first agent command (tests shorten them).
struct AgentLimits {
    std::chrono::milliseconds request_timeout{std::chrono::seconds(90)};
    std::chrono::milliseconds interrupt_limit{std::chrono::seconds(2)};
};

// Shared state of the agent connection, created empty with the backend.
struct AgentState {
    AgentLimits limits;
    AsyncMutex<std::shared_ptr<AgentClient>> client_slot;
    PoisonMutex<std::map<std::string, std::string>> session_map;
    AsyncMutex<> start_lock;
    PoisonMutex<std::vector<Task<void>>> background_tasks;
    AsyncMutex<> project_operation_lock;
};

} // namespace quillora

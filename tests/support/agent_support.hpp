#pragma once

#include "platform/json/json_store.hpp"
#include "platform/process/piped_child.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillora::testing {

class RecordingSink;

// The scripted fake agent (tests/fakes/fake_agent.cpp) and where a test keeps its script and the
// log of what the fake read. `use` puts both into this process's environment, so every fake this
// process starts follows the script.
struct FakeAgent {
    explicit FakeAgent(const std::filesystem::path& folder);
    void script(const std::vector<Json>& steps) const;
    void use() const;
    // The messages the fake has read so far (lines that are not JSON are left out).
    std::vector<Json> received() const;
    std::vector<Json> received(const std::string& method) const;
    static std::filesystem::path program();

    std::filesystem::path script_path;
    std::filesystem::path log_path;
};

// The "codex-event" payloads among the events a recording sink kept, in order.
std::vector<Json> codex_events(const RecordingSink& sink);

// Steps that answer the connection's "initialize".
std::vector<Json> initialize_steps();

// The installed real agent program: the native binary and the npm shim.
std::filesystem::path real_agent_binary();
std::filesystem::path real_agent_shim();

// A throwaway home for the real agent: HOME, CODEX_HOME and TMPDIR under `root`, with the
// config.toml of an offline model provider at `model_port`.
struct AgentHome {
    AgentHome(const std::filesystem::path& root, int model_port);
    std::vector<std::pair<std::string, std::string>> environment() const;
    std::filesystem::path home, codex_home, temp;
};

// Process ids of the live processes whose environment holds `entry` ("NAME=value").
std::vector<int> processes_with_environment(const std::string& entry);
// Waits until no live process holds `entry` in its environment; false when the limit (stretched
// by patience()) passed.
bool processes_gone_within(const std::string& entry, std::chrono::milliseconds limit);

// The headless driver run as a child with piped standard streams; answers and events are
// collected by a reader thread. Killed at the end of the test if still running.
class DriverProcess {
  public:
    DriverProcess(const std::filesystem::path& root,
                  std::vector<std::pair<std::string, std::string>> environment = {});
    ~DriverProcess();

    void send(const Json& line);
    // Sends a request and waits for its answer line ({"id", "ok"} or {"id", "error"}).
    Json call(const std::string& command, const Json& args,
              std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Waits until a line satisfies `match`; null when the limit passed.
    Json wait_for(const std::function<bool(const Json&)>& match,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));
    std::vector<Json> lines() const;
    void close_input();
    // Waits until the driver's output ends (it exited); false when the limit passed first.
    bool wait_exit(std::chrono::milliseconds limit);
    void kill_hard();
    int pid() const;

  private:
    std::unique_ptr<PipedChild> m_child;
    std::unique_ptr<PipeWriter> m_input;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Json> m_lines;
    bool m_ended = false;
    int m_next_id = 1;
};

} // namespace quillora::testing

#pragma once

#include "platform/json/json_store.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillora::testing {

class LoopbackServer;

// A scripted model on loopback that speaks the "responses" wire API with server-sent events.
// Each POST /v1/responses takes the next scripted answer (a plain "done" message when none is
// left); every request body is kept as the log of what reached the model. Thread-safe.
class ModelServer {
  public:
    ModelServer();
    ~ModelServer();
    ModelServer(const ModelServer&) = delete;
    ModelServer& operator=(const ModelServer&) = delete;

    int port() const;

    // An assistant message with `text`.
    void answer_text(const std::string& text);
    // A call of the agent's command tool with these arguments ({cmd, sandbox_permissions, ...}).
    void answer_command(const Json& arguments);
    // A command that has the agent apply `patch` (the text between "*** Begin Patch" and
    // "*** End Patch").
    void answer_patch(const std::string& patch);
    // An answer that keeps its stream open with comments only, until release_stalled() or until
    // the agent goes away.
    void answer_stalled();
    void release_stalled();

    std::vector<Json> requests() const;
    // Waits until at least `count` requests arrived; false when the limit passed first.
    bool wait_requests(std::size_t count, std::chrono::milliseconds limit) const;

  private:
    struct Answer {
        std::vector<Json> items; // the response's output items
        bool stall = false;
    };
    std::string stream_for(const Answer& answer, int number) const;
    void push(Answer answer);

    std::unique_ptr<LoopbackServer> m_server;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::deque<Answer> m_answers;
    std::vector<Json> m_requests;
    bool m_released = false;
    int m_next_call = 0;
};

} // namespace quillora::testing

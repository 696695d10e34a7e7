#pragma once

#include "core/backend/backend.hpp"
#include "platform/json/json_store.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillora {

// A success value already written as JSON text. Bodies whose values are large (bytes as arrays
// of numbers) build the text themselves; every other value converts from Json.
class Reply {
  public:
    Reply(const Json& value) : m_text(value.dump()) {}
    static Reply raw(std::string json_text) { return Reply(std::move(json_text), 0); }
    const std::string& text() const& { return m_text; }
    std::string text() && { return std::move(m_text); }

  private:
    Reply(std::string text, int) : m_text(std::move(text)) {}
    std::string m_text;
};

// What a command body returns: a value, or a failure value (a JSON string holding the message,
// or for the web-service commands an error record).
using CommandOutcome = std::expected<Reply, Json>;

[[nodiscard]] inline CommandOutcome to_outcome(Result<Json> result) {
    if (!result)
        return std::unexpected(Json(std::move(result.error())));
    return Reply(*result);
}

[[nodiscard]] inline CommandOutcome to_outcome(Status result) {
    if (!result)
        return std::unexpected(Json(std::move(result.error())));
    return Reply(Json(nullptr));
}

// The one-shot answer channel of an invocation. It may move into a task and answer from any
// thread; only the first answer is delivered.
class Responder {
  public:
    // Receives the answer: whether it succeeded, and the value or failure as JSON text.
    using Send = std::move_only_function<void(bool ok, std::string json_text)>;

    Responder() = default;
    explicit Responder(Send send) : m_send(std::move(send)) {}
    Responder(Responder&&) = default;
    Responder& operator=(Responder&&) = default;

    void answer(CommandOutcome outcome) {
        if (outcome)
            deliver(true, std::move(*outcome).text());
        else
            deliver(false, outcome.error().dump());
    }
    void reject(const std::string& message) { deliver(false, Json(message).dump()); }
    bool answered() const { return m_answered; }

  private:
    void deliver(bool ok, std::string text) {
        if (m_answered || !m_send)
            return;
        m_answered = true;
        auto send = std::move(m_send);
        send(ok, std::move(text));
    }
    Send m_send;
    bool m_answered = false;
};

// The window a command came from. Implemented by the desktop shell and the headless driver.
class ShellWindow {
  public:
    virtual ~ShellWindow() = default;
    virtual std::string label() const = 0;
};

// The application handle: access to the managed backend and the host's facilities.
class ShellApp {
  public:
    virtual ~ShellApp() = default;
    // The backend registered by the start-up, if any.
    virtual std::optional<Backend> managed_backend() const = 0;
};

// One call of the page: a command name, its argument object and where to answer.
struct Invocation {
    std::string command;
    Json args = Json::object();
    std::shared_ptr<ShellApp> app;
    std::shared_ptr<ShellWindow> window;
    Responder responder;
};

} // namespace quillora

#pragma once

#include "core/backend/backend.hpp"
#include "platform/json/json_pieces.hpp"
#include "platform/json/json_store.hpp"
#include "shell/file_scope.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// A success value already written as JSON text. Bodies whose values are large (bytes as arrays
// of numbers) build the text themselves, or leave their byte lists as bytes in pieces for a host
// that writes the text out as it makes it; every other value converts from Json.
class Reply {
  public:
    Reply(const Json& value) : m_text(value.dump()) {}
    static Reply raw(std::string json_text) { return Reply(std::move(json_text), 0); }
    static Reply pieces(JsonPieces pieces) {
        Reply reply(std::string(), 0);
        reply.m_pieces = std::move(pieces);
        return reply;
    }
    // The whole text (made from the pieces, when the reply is in pieces).
    std::string text() const& { return m_pieces.empty() ? m_text : join_json_pieces(m_pieces); }
    std::string text() && {
        return m_pieces.empty() ? std::move(m_text) : join_json_pieces(m_pieces);
    }
    bool in_pieces() const { return !m_pieces.empty(); }
    JsonPieces take_pieces() && { return std::move(m_pieces); }

  private:
    Reply(std::string text, int) : m_text(std::move(text)) {}
    std::string m_text;
    JsonPieces m_pieces;
};

// What a command body returns: a value, or a failure value (a JSON string holding the message,
// or for the web-service commands an error record, whose keys reach the page in its field order).
using CommandOutcome = std::expected<Reply, OrderedJson>;

[[nodiscard]] inline CommandOutcome to_outcome(Result<Json> result) {
    if (!result)
        return std::unexpected(OrderedJson(std::move(result.error())));
    return Reply(*result);
}

[[nodiscard]] inline CommandOutcome to_outcome(Status result) {
    if (!result)
        return std::unexpected(OrderedJson(std::move(result.error())));
    return Reply(Json(nullptr));
}

// The one-shot answer channel of an invocation. It may move into a task and answer from any
// thread; only the first answer is delivered.
class Responder {
  public:
    // Receives the answer: whether it succeeded, and the value or failure as JSON text.
    using Send = std::move_only_function<void(bool ok, std::string json_text)>;
    // Receives a success value that is in pieces, for a host that writes it out as it goes.
    using SendPieces = std::move_only_function<void(JsonPieces pieces)>;

    Responder() = default;
    explicit Responder(Send send) : m_send(std::move(send)) {}
    Responder(Send send, SendPieces send_pieces)
        : m_send(std::move(send)), m_send_pieces(std::move(send_pieces)) {}
    Responder(Responder&&) = default;
    Responder& operator=(Responder&&) = default;

    void answer(CommandOutcome outcome) {
        if (outcome && outcome->in_pieces() && m_send_pieces && !m_answered && m_send) {
            m_answered = true;
            auto send = std::move(m_send_pieces);
            auto unused = std::move(m_send);
            send(std::move(*outcome).take_pieces());
        } else if (outcome) {
            deliver(true, std::move(*outcome).text());
        } else {
            deliver(false, failure_text(outcome.error()));
        }
    }
    void reject(const std::string& message) { deliver(false, failure_text(OrderedJson(message))); }
    bool answered() const { return m_answered; }

  private:
    // A failure may quote bytes read from disk that are not UTF-8; they become U+FFFD rather
    // than an exception that would lose the answer.
    static std::string failure_text(const OrderedJson& value) {
        return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    }
    void deliver(bool ok, std::string text) {
        if (m_answered || !m_send)
            return;
        m_answered = true;
        auto send = std::move(m_send);
        m_send_pieces = nullptr;
        send(ok, std::move(text));
    }
    Send m_send;
    SendPieces m_send_pieces;
    bool m_answered = false;
};

enum class WindowTheme { Light, Dark };

enum class WindowState {
    Restored,
    Maximized,
};

// What a new window looks like: its label, the page of the embedded front end it shows, its
// title and sizes in logical pixels. Windows are always created hidden; the page shows them.
struct WindowSpec {
    std::string label;
    std::string page = "index.html";
    std::string title;
    int width = 1400;
    int height = 900;
    int min_width = 800;
    int min_height = 600;
    WindowState state = WindowState::Restored;
};

// The window a command came from. Implemented by the desktop shell and the headless driver.
// Every operation but `label` runs on the host's main thread only.
class ShellWindow {
  public:
    virtual ~ShellWindow() = default;
    virtual std::string label() const = 0;
    virtual bool is_visible() const { return false; }
    virtual void show() {}
    virtual void focus() {}
    // Makes the native title bar follow `theme`; fails with the whole message for the page.
    [[nodiscard]] virtual Status set_theme(WindowTheme theme) {
        (void)theme;
        return failure("Failed to resolve native window handle: this host has no native windows");
    }
    // Sends an event to this window's page alone; dropped once the window has closed. Any
    // thread; never waits.
    virtual void emit_event(std::string_view name, const OrderedJson& payload) {
        (void)name;
        (void)payload;
    }
};

// The application handle: access to the managed backend and the host's facilities. The headless
// host has no windows; its defaults say so. Operations marked "main thread" run on the host's
// main thread only; the others may be called from any thread and never wait for it.
class ShellApp {
  public:
    virtual ~ShellApp() = default;
    // The backend registered by the start-up, if any. Any thread.
    virtual std::optional<Backend> managed_backend() const = 0;
    // Registers the one backend; later commands find it. Main thread.
    virtual void manage_backend(Backend backend) { (void)backend; }

    // Creates a hidden window; fails with the reason (for example a label in use). Main thread.
    [[nodiscard]] virtual Status create_window(const WindowSpec& spec) {
        (void)spec;
        return failure("this host has no windows");
    }
    // The open window with `label`, or null. Main thread.
    virtual std::shared_ptr<ShellWindow> find_window(std::string_view label) {
        (void)label;
        return nullptr;
    }
    // The number of open windows. Main thread.
    virtual std::size_t window_count() const { return 0; }

    // Sends an event to the page of every window; the payload's object keys reach the page in
    // the order they stand in it. Any thread; never waits.
    virtual void emit_event(std::string_view name, const OrderedJson& payload) {
        (void)name;
        (void)payload;
    }
    // The same for a payload the caller gives up (an agent's message, which may be large): a host
    // that writes events out may write it without copying it first. Its keys are in order.
    virtual void emit_event_taking(std::string_view name, Json payload) {
        OrderedJson ordered(payload);
        payload = nullptr;
        emit_event(name, ordered);
    }
    // Runs `work` on the main thread soon (inline on a host without one). Any thread; never waits.
    virtual void run_on_main(std::move_only_function<void()> work) { work(); }
    // Asks the application to exit with `code` after shutting the backend down. Main thread.
    virtual void request_exit(int code) { (void)code; }

    // The folders the page's file-system facility may use. Any thread.
    FileScope& file_scope() { return m_file_scope; }

  private:
    FileScope m_file_scope;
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

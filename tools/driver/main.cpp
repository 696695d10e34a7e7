// quillora-driver: the program's commands without a window. Reads one request per line on
// standard input ({"id": ..., "command": "...", "args": {...}}), dispatches it through the real
// dispatcher and writes one JSON line per answer ({"id", "ok"} or {"id", "error"}) and per event
// ({"event", "payload"}), whether the core sends it through its sink or through the application
// handle. A line {"shutdown":true} starts the backend's shutdown at once, on a thread of its own,
// while earlier requests still run. The end of input is a stop, as closing the window is: the
// outstanding answers get one second to come by themselves, then the backend shuts down (which
// stops the work still running and brings its answers) and the driver exits 0. With
// --wait-for-answers the end of input first waits for every outstanding answer instead, for
// batches of long work; a server or a child that never answers then keeps the driver running
// until SIGINT or SIGTERM. SIGINT and SIGTERM start the same shutdown at once (a running compile
// is cancelled), write the answers it brings and exit 0 without waiting for more input.
//
// For tests that must change the disk at a known point of a sync command: with
// "--pause-at STEP --pause-folder DIR", the first time the sync reaches the step STEP (see
// core/sync/sync_hooks.hpp) the driver creates DIR/paused and waits until DIR/resume exists (at
// most 60 seconds) before the command goes on.

#include "core/backend/lifecycle.hpp"
#include "core/sync/sync_hooks.hpp"
#include "platform/fs/known_folders.hpp"
#include "platform/process/piped_child.hpp"
#include "platform/process/stop_signals.hpp"
#include "shell/app_event_sink.hpp"
#include "shell/dispatcher.hpp"
#include "shell/host_messages.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

using namespace quillora;

namespace {

// How long the end of input lets outstanding work end by itself before the shutdown stops it.
constexpr std::chrono::milliseconds k_end_of_input_grace{1000};

class Output {
  public:
    void line(const std::string& text) {
        std::lock_guard lock(m_mutex);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

  private:
    std::mutex m_mutex;
};

// The application handle of the driver: every event is printed as the window's page would get it,
// whether the core sends it through its own sink (an AppEventSink on this handle, as in the
// window) or through the handle; the payload's keys keep the order they stand in.
class HeadlessApp final : public ShellApp {
  public:
    explicit HeadlessApp(std::shared_ptr<Output> output) : m_output(std::move(output)) {}
    std::optional<Backend> managed_backend() const override { return m_backend; }
    void emit_event(std::string_view name, const OrderedJson& payload) override {
        OrderedJson line = {{"event", name}, {"payload", payload}};
        m_output->line(line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    }
    std::optional<Backend> m_backend;

  private:
    std::shared_ptr<Output> m_output;
};

// The one window every request comes from: events sent to it alone are printed like the rest.
class HeadlessWindow final : public ShellWindow {
  public:
    explicit HeadlessWindow(std::shared_ptr<Output> output) : m_output(std::move(output)) {}
    std::string label() const override { return "main"; }
    void emit_event(std::string_view name, const OrderedJson& payload) override {
        OrderedJson line = {{"event", name}, {"payload", payload}};
        m_output->line(line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    }

  private:
    std::shared_ptr<Output> m_output;
};

// What the driver's threads tell its main thread, which alone runs the shutdown: a stop request
// (SIGINT, SIGTERM), the shutdown line, the end of input, and how many requests still wait for
// their answer. Shared by every thread that uses it, so it outlives `main` for a thread that is
// still at work when `main` returns (the stop-signal thread never ends). Thread-safe.
class DriverState {
  public:
    enum class Next { Stop, ShutdownLine, InputEnded };

    void request_stop() {
        update([&] { m_stop = true; });
    }
    void shutdown_line() {
        update([&] { m_shutdown_line = true; });
    }
    void input_ended() {
        update([&] { m_input_ended = true; });
    }
    void request_sent() {
        update([&] { ++m_outstanding; });
    }
    void request_answered() {
        update([&] { --m_outstanding; });
    }

    // Waits for the next thing the main thread must do; a stop request comes before the rest,
    // and a shutdown line is handed out once.
    Next wait_next() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stop || m_shutdown_line || m_input_ended; });
        if (m_stop)
            return Next::Stop;
        if (std::exchange(m_shutdown_line, false))
            return Next::ShutdownLine;
        return Next::InputEnded;
    }

    // Waits until every request sent so far has its answer, or until `until` passes; with
    // `StopWins::Yes` a stop request ends the wait first. True when the answers are in and no stop
    // came first.
    enum class StopWins { No, Yes };
    bool wait_answered(StopWins stop_wins,
                       std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
        std::unique_lock lock(m_mutex);
        auto answered = [&] { return m_outstanding == 0; };
        auto done = [&] { return answered() || (stop_wins == StopWins::Yes && m_stop); };
        if (until)
            m_changed.wait_until(lock, *until, done);
        else
            m_changed.wait(lock, done);
        return answered() && !(stop_wins == StopWins::Yes && m_stop);
    }
    bool stop_requested() {
        std::lock_guard lock(m_mutex);
        return m_stop;
    }

  private:
    template <class Change> void update(Change&& change) {
        std::lock_guard lock(m_mutex);
        change();
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    bool m_shutdown_line = false;
    bool m_input_ended = false;
    std::size_t m_outstanding = 0;
};

// The lines read from standard input that wait for their turn to be dispatched, in order, and
// whether the input has ended. Reading and dispatching are two threads so that the end of input
// is seen while a synchronous command blocks (one waiting for another instance's lock).
// Thread-safe.
class LineQueue {
  public:
    void push(std::string line) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
        m_changed.notify_all();
    }
    void end() {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }
    // The next line; none once the input has ended and every line was taken.
    std::optional<std::string> pop() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_lines.empty() || m_ended; });
        if (m_lines.empty())
            return std::nullopt;
        std::string line = std::move(m_lines.front());
        m_lines.pop_front();
        return line;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_lines;
    bool m_ended = false;
};

// Reads lines until the input ends. Each line counts as outstanding from here until it is
// answered, so that the end of input waits for lines not yet dispatched as for running requests.
void read_input(std::shared_ptr<DriverState> state, std::shared_ptr<LineQueue> queue) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        state->request_sent();
        queue->push(std::move(line));
    }
    queue->end();
    state->input_ended();
}

// Dispatches the read lines in order; a shutdown line is handed to the main thread. Runs on a
// thread of its own; everything it uses is its own or shared.
void dispatch_requests(std::shared_ptr<DriverState> state, std::shared_ptr<LineQueue> queue,
                       std::shared_ptr<Output> output, std::shared_ptr<HeadlessApp> app,
                       std::shared_ptr<HeadlessWindow> window) {
    while (auto line = queue->pop()) {
        auto request = parse_json(*line);
        if (!request || !request->is_object()) {
            Json answer = {{"id", nullptr},
                           {"error", "invalid request: " + (request ? std::string("not an object")
                                                                    : request.error())}};
            // A parse error quotes the bytes it stopped at, which need not be UTF-8.
            output->line(answer.dump(-1, ' ', false, Json::error_handler_t::replace));
            state->request_answered();
            continue;
        }
        if (auto shutdown = request->find("shutdown");
            shutdown != request->end() && *shutdown == Json(true)) {
            state->shutdown_line();
            state->request_answered();
            continue;
        }
        Json id = request->value("id", Json(nullptr));
        std::string id_text = id.dump();
        Invocation invocation;
        if (auto command = request->find("command");
            command != request->end() && command->is_string())
            invocation.command = command->get<std::string>();
        if (auto args = request->find("args"); args != request->end())
            invocation.args = std::move(*args);
        invocation.app = app;
        invocation.window = window;
        invocation.responder = Responder([output, state, id_text](bool ok, std::string text) {
            output->line("{\"id\":" + id_text + (ok ? ",\"ok\":" : ",\"error\":") + text + "}");
            state->request_answered();
        });
        if (!dispatch_command(std::move(invocation)))
            invocation.responder.reject(not_found_message(invocation.command));
    }
}

int usage() {
    std::fprintf(stderr, "usage: quillora-driver [--data DIR] [--home DIR] [--temp DIR] "
                         "[--wait-for-answers] [--pause-at STEP --pause-folder DIR]\n");
    return 2;
}

// Pauses the sync at the first `step` until the test lets it go on (see the comment at the top).
void pause_at_sync_step(const std::string& step, const std::filesystem::path& folder) {
    sync::set_sync_step_hook([step, folder, done = false](std::string_view at) mutable {
        if (done || at != step)
            return;
        done = true;
        std::ofstream(folder / "paused").put('\n');
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::error_code error;
        while (!std::filesystem::exists(folder / "resume", error) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
}

} // namespace

int main(int argc, char** argv) {
    // A write to an agent that has gone fails with an error instead of ending the driver.
    ignore_broken_pipe_signal();
    // Before any thread starts, so that every thread leaves these signals to the watcher, which
    // only tells the main thread: the main thread alone runs the shutdown and ends the process.
    auto state = std::make_shared<DriverState>();
    if (auto watched = watch_stop_signals([state] { state->request_stop(); }); !watched)
        std::fprintf(stderr, "%s\n", watched.error().c_str());
    std::optional<std::filesystem::path> data, home, temp, pause_folder;
    std::string pause_step;
    bool wait_for_answers = false;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--wait-for-answers") {
            wait_for_answers = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        if (flag == "--pause-at") {
            pause_step = argv[++i];
            continue;
        }
        std::filesystem::path value = std::filesystem::absolute(argv[++i]);
        if (flag == "--data")
            data = value;
        else if (flag == "--home")
            home = value;
        else if (flag == "--temp")
            temp = value;
        else if (flag == "--pause-folder")
            pause_folder = value;
        else
            return usage();
    }
    if (pause_step.empty() != !pause_folder)
        return usage();
    if (pause_folder)
        pause_at_sync_step(pause_step, *pause_folder);
    if (!home) {
        auto found = home_folder();
        if (!found) {
            std::fprintf(stderr, "%s\n", found.error().c_str());
            return 1;
        }
        home = *found;
    }
    if (!data)
        data = application_data_folder(*home);
    if (!temp)
        temp = system_temp_folder();

    auto output = std::make_shared<Output>();
    auto app = std::make_shared<HeadlessApp>(output);
    auto backend =
        create_backend({*data, *home, *temp}, std::make_shared<AppEventSink>(app, nullptr),
                       std::make_shared<ShellHostMessages>());
    if (!backend) {
        std::fprintf(stderr, "%s\n", backend.error().c_str());
        return 1;
    }
    app->m_backend = *backend;
    auto queue = std::make_shared<LineQueue>();
    std::thread reader(read_input, state, queue);
    std::thread dispatcher(dispatch_requests, state, queue, output, app,
                           std::make_shared<HeadlessWindow>(output));
    for (;;) {
        switch (state->wait_next()) {
        case DriverState::Next::Stop:
            // The reader may still wait for input, so the process ends here, after the answers
            // that the shutdown brings are written.
            shutdown_backend(*backend);
            state->wait_answered(DriverState::StopWins::No);
            std::fflush(stdout);
            std::_Exit(0);
        case DriverState::Next::ShutdownLine:
            shutdown_backend(*backend); // earlier requests go on; new ones are refused
            continue;
        case DriverState::Next::InputEnded: {
            // The outstanding work gets a moment (or, asked for, all the time it needs) to end by
            // itself: a short request sent with the input already closed still answers as it
            // would have.
            std::optional<std::chrono::steady_clock::time_point> until;
            if (!wait_for_answers)
                until = std::chrono::steady_clock::now() + k_end_of_input_grace;
            if (!state->wait_answered(DriverState::StopWins::Yes, until) && state->stop_requested())
                continue;
            shutdown_backend(*backend);
            // What the shutdown does not wait for hears it and answers now.
            if (!state->wait_answered(DriverState::StopWins::Yes))
                continue;
            reader.join();
            dispatcher.join();
            return 0;
        }
        }
    }
}

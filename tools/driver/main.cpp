// quillora-driver: the program's commands without a window. Reads one request per line on
// standard input ({"id": ..., "command": "...", "args": {...}}), dispatches it through the real
// dispatcher and writes one JSON line per answer ({"id", "ok"} or {"id", "error"}) and per event
// ({"event", "payload"}), whether the core sends it through its sink or through the application
// handle. One thread reads and parses the input, at most a few lines (k_queued_lines,
// k_queued_bytes) ahead of the one that dispatches them; the rest waits in the pipe. A line longer
// than 256 MiB (--max-line-bytes N sets another bound) is answered {"id": null, "error":
// "invalid request: line longer than N bytes"} and skipped without being kept.
//
// Stops. SIGINT and SIGTERM start the backend's shutdown at once (a running compile is
// cancelled): no line is started after them, the driver writes the answers of the requests that
// had started and exits 0 without reading on. The line {"shutdown":true} is acted on by the
// reading thread as soon as it is read: the shutdown starts at once, requests that had started go
// on (a wait for a lock ends with "Backend is shutting down"), and every later line is answered
// without running ("Backend is shutting down", or "Command <name> not found") until the input
// ends. The end of input is a stop, as closing the window is: once every line read before it has
// been started, the outstanding answers get one second to come by themselves, then the backend
// shuts down (which stops the work still running and brings its answers) and the driver exits 0.
// With --wait-for-answers the end of input first waits for every outstanding answer instead, for
// batches of long work; a server or a child that never answers then keeps the driver running
// until SIGINT or SIGTERM.
//
// For tests that must change the disk at a known point of a sync command or a skills
// replacement: with "--pause-at STEP --pause-folder DIR", the first time the sync or the skills
// replacement reaches the step STEP (see core/sync/sync_hooks.hpp, core/skills/skill_staging.hpp)
// the driver creates DIR/paused and waits until DIR/resume exists (at most 60 seconds) before the
// command goes on.

#include "core/backend/lifecycle.hpp"
#include "core/backend/shutdown_check.hpp"
#include "core/skills/skill_staging.hpp"
#include "core/sync/sync_hooks.hpp"
#include "platform/fs/known_folders.hpp"
#include "platform/process/piped_child.hpp"
#include "platform/process/stop_signals.hpp"
#include "shell/app_event_sink.hpp"
#include "shell/dispatcher.hpp"
#include "shell/host_messages.hpp"
#include "tools/driver/driver_state.hpp"
#include "tools/driver/input_lines.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>

using namespace quillora;

namespace {

// How long the end of input lets outstanding work end by itself before the shutdown stops it.
constexpr std::chrono::milliseconds k_end_of_input_grace{1000};
// The longest input line (without its end) that the driver reads: room for a byte list of a
// file of several tens of megabytes. A longer line is answered with an error and skipped.
constexpr std::size_t k_default_max_line_bytes = std::size_t(256) << 20;
// How far the reader may be ahead of the dispatcher: lines read and parsed, and their bytes.
constexpr std::size_t k_queued_lines = 64;
constexpr std::size_t k_queued_bytes = std::size_t(16) << 20;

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

bool is_blank(const std::string& line) {
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

bool is_shutdown_line(const Json& request) {
    auto shutdown = request.find("shutdown");
    return shutdown != request.end() && *shutdown == Json(true);
}

// Reads and parses lines until the input ends or a stop wakes it, at most the queue's bound ahead
// of the dispatcher. The shutdown line is acted on here, before any later line is taken: from
// then on the dispatcher runs nothing, and this thread reads on only once the backend's shutdown
// signal is set, so that a lock that a running command waits for and gets afterwards already
// sees it.
void read_input(std::shared_ptr<DriverState> state, std::shared_ptr<LineQueue> queue,
                std::shared_ptr<InputLines> lines, Backend backend, std::size_t max_line_bytes) {
    for (;;) {
        auto next = lines->next();
        if (next.kind == InputLines::Kind::Woken)
            return; // a stop: the main thread ends the driver
        if (next.kind == InputLines::Kind::Ended)
            break;
        ReadLine read;
        if (next.kind == InputLines::Kind::TooLong) {
            read.invalid =
                "invalid request: line longer than " + std::to_string(max_line_bytes) + " bytes";
        } else {
            if (is_blank(next.text))
                continue;
            read.bytes = next.text.size();
            auto request = parse_json(next.text);
            next.text = std::string();
            if (!request)
                read.invalid = "invalid request: " + request.error();
            else if (!request->is_object())
                read.invalid = "invalid request: not an object";
            else if (is_shutdown_line(*request)) {
                state->shutdown_line();
                auto signal = backend.subscribe_shutdown();
                while (!signal.current() && !signal.is_closed())
                    (void)signal.wait_for_change();
                continue;
            } else
                read.request = std::move(*request);
        }
        state->line_read();
        if (!queue->push(std::move(read)))
            return;
    }
    queue->end();
    state->input_ended();
}

void write_answer(Output& output, const std::string& id_text, bool ok, const std::string& text) {
    output.line("{\"id\":" + id_text + (ok ? ",\"ok\":" : ",\"error\":") + text + "}");
}

// Dispatches the read lines in order. Once the shutdown line was read, a line is answered without
// running: "Backend is shutting down", or the unknown command's answer. Runs on a thread of its
// own; everything it uses is its own or shared.
void dispatch_requests(std::shared_ptr<DriverState> state, std::shared_ptr<LineQueue> queue,
                       std::shared_ptr<Output> output, std::shared_ptr<HeadlessApp> app,
                       std::shared_ptr<HeadlessWindow> window) {
    while (auto line = queue->pop()) {
        auto start = state->take_line();
        if (start == DriverState::Start::Drop)
            continue;
        if (!line->request) {
            // A parse error quotes the bytes it stopped at, which need not be UTF-8.
            Json answer = {{"id", nullptr}, {"error", line->invalid}};
            output->line(answer.dump(-1, ' ', false, Json::error_handler_t::replace));
            if (start == DriverState::Start::Run)
                state->request_answered();
            continue;
        }
        Json& request = *line->request;
        std::string id_text = request.value("id", Json(nullptr)).dump();
        Invocation invocation;
        if (auto command = request.find("command");
            command != request.end() && command->is_string())
            invocation.command = command->get<std::string>();
        if (start == DriverState::Start::Refuse) {
            bool known = command_table().find(invocation.command) != nullptr;
            write_answer(
                *output, id_text, false,
                Json(known ? std::string(k_shutting_down) : not_found_message(invocation.command))
                    .dump(-1, ' ', false, Json::error_handler_t::replace));
            continue;
        }
        if (auto args = request.find("args"); args != request.end())
            invocation.args = std::move(*args);
        invocation.app = app;
        invocation.window = window;
        invocation.responder = Responder([output, state, id_text](bool ok, std::string text) {
            write_answer(*output, id_text, ok, text);
            state->request_answered();
        });
        if (!dispatch_command(std::move(invocation)))
            invocation.responder.reject(not_found_message(invocation.command));
    }
}

int usage() {
    std::fprintf(stderr, "usage: quillora-driver [--data DIR] [--home DIR] [--temp DIR] "
                         "[--wait-for-answers] [--max-line-bytes N] "
                         "[--pause-at STEP --pause-folder DIR]\n");
    return 2;
}

// A positive whole number of bytes, in decimal.
std::optional<std::size_t> parse_byte_count(std::string_view text) {
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0)
        return std::nullopt;
    return value;
}

// Pauses the sync or the skills replacement at the first `step` until the test lets it go on (see
// the comment at the top).
void pause_at_step(const std::string& step, const std::filesystem::path& folder) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto pause = [step, folder, done](std::string_view at) {
        if (at != step || done->exchange(true))
            return;
        std::ofstream(folder / "paused").put('\n');
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::error_code error;
        while (!std::filesystem::exists(folder / "resume", error) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    sync::set_sync_step_hook(pause);
    set_skill_step_hook(pause);
}

} // namespace

int main(int argc, char** argv) {
    // A write to an agent that has gone fails with an error instead of ending the driver.
    ignore_broken_pipe_signal();
    std::optional<std::filesystem::path> data, home, temp, pause_folder;
    std::string pause_step;
    bool wait_for_answers = false;
    std::size_t max_line_bytes = k_default_max_line_bytes;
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
        if (flag == "--max-line-bytes") {
            auto bytes = parse_byte_count(argv[++i]);
            if (!bytes)
                return usage();
            max_line_bytes = *bytes;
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

    auto state = std::make_shared<DriverState>();
    auto queue = std::make_shared<LineQueue>(k_queued_lines, k_queued_bytes);
    auto opened = InputLines::open(STDIN_FILENO, max_line_bytes);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return 1;
    }
    auto lines = std::make_shared<InputLines>(std::move(*opened));
    // Before any thread starts, so that every thread leaves these signals to the watcher. The
    // watcher stops the reader and the dispatcher at once (no line is started after it) and tells
    // the main thread, which alone runs the shutdown and ends the process.
    if (auto watched = watch_stop_signals([state, queue, lines] {
            state->request_stop();
            queue->close();
            lines->wake();
        });
        !watched)
        std::fprintf(stderr, "%s\n", watched.error().c_str());
    if (pause_folder)
        pause_at_step(pause_step, *pause_folder);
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
    std::thread reader(read_input, state, queue, lines, *backend, max_line_bytes);
    std::thread dispatcher(dispatch_requests, state, queue, output, app,
                           std::make_shared<HeadlessWindow>(output));
    for (;;) {
        switch (state->wait_next()) {
        case DriverState::Next::Stop:
            // Only the requests started before the stop are waited for. The reader may be in the
            // middle of a long line, so the process ends here, after the answers that the
            // shutdown brings are written.
            shutdown_backend(*backend);
            (void)state->wait_answered(DriverState::StopWins::No);
            std::fflush(stdout);
            std::_Exit(0);
        case DriverState::Next::ShutdownLine:
            shutdown_backend(*backend); // earlier requests go on; later lines are refused
            continue;
        case DriverState::Next::InputEnded: {
            // Every line read has been started. The outstanding work gets a moment (or, asked
            // for, all the time it needs) to end by itself: a short request sent with the input
            // already closed still answers as it would have.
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

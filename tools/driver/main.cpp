// quillora-driver: the program's commands without a window. Reads one request per line on
// standard input ({"id": ..., "command": "...", "args": {...}}), dispatches it through the real
// dispatcher and writes one JSON line per answer ({"id", "ok"} or {"id", "error"}) and per event
// ({"event", "payload"}), whether the core sends it through its sink or through the application
// handle. One thread reads the input and keeps the lines as text, at most k_queued_bytes ahead of
// the one that parses and dispatches them one at a time; the rest waits in the pipe. A line
// longer than 256 MiB (--max-line-bytes N sets another bound; a CR before the LF does not count)
// is answered {"id": null, "error": "invalid request: line longer than N bytes"} and skipped
// without being kept. A line's parsed value may cost as much memory as the line bound allows its
// text, and at least 64 MiB: a line that would pass that is answered {"id": null, "error":
// "invalid request: value larger than N bytes in memory"}. The byte list of a `project_write` is
// read straight into bytes.
//
// Stops. SIGINT and SIGTERM start the backend's shutdown at once (a running compile is
// cancelled): no line is started after them, the driver writes the answers of the requests that
// had started, as far as they come and the client takes them within a moment, and exits 0
// without reading on. The line {"shutdown":true} is acted on by the reading thread as soon as it
// is read: the shutdown starts at once, requests that had started go on (a wait for a lock ends
// with "Backend is shutting down"), and every line not yet started, sent before the shutdown line
// or after it, is answered without running ("Backend is shutting down", or "Command <name> not
// found") until the input ends. The end of input is a stop, as closing the window is: the lines
// read before it are started in order, and the work gets one second to end by itself, counted
// from the end of input or from the start of the line begun last; then the backend shuts down
// (which stops the work still running and brings its answers), the lines not yet started are
// refused and the driver exits 0. With --wait-for-answers the end of input first waits for every
// line and every outstanding answer instead, for batches of long work; a server or a child that
// never answers then keeps the driver running until SIGINT or SIGTERM. Output that a client does
// not read holds nothing up after a stop: what cannot be written within a moment is dropped.
//
// For tests that must change the disk at a known point of a sync command or a skills
// replacement: with "--pause-at STEP --pause-folder DIR", the first time the sync or the skills
// replacement reaches the step STEP (see core/sync/sync_hooks.hpp, core/skills/skill_staging.hpp)
// the driver creates DIR/paused and waits until DIR/resume exists (at most 60 seconds) before the
// command goes on. For tests of a process at its thread limit: with "--fail-thread-starts N",
// every Nth thread start after the driver's own fails.

#include "core/backend/lifecycle.hpp"
#include "core/backend/shutdown_check.hpp"
#include "core/skills/skill_staging.hpp"
#include "core/sync/sync_hooks.hpp"
#include "platform/fs/known_folders.hpp"
#include "platform/json/bounded_parse.hpp"
#include "platform/json/json_cursor.hpp"
#include "platform/process/piped_child.hpp"
#include "platform/process/stop_signals.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/runtime/thread_start.hpp"
#include "shell/app_event_sink.hpp"
#include "shell/dispatcher.hpp"
#include "shell/host_messages.hpp"
#include "tools/driver/driver_state.hpp"
#include "tools/driver/input_lines.hpp"
#include "tools/driver/output_writer.hpp"

#include <algorithm>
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

// How long the end of input lets outstanding work end by itself before the shutdown stops it:
// counted from the end of input, or from the start of the line begun last when that is later.
constexpr std::chrono::milliseconds k_end_of_input_grace{1000};
// How long, after a stop (a signal, or the end of input's grace), the answers it brings may take
// to come and be written, and at least how long after the shutdown's own steps; what is not
// written by then is dropped and the driver exits.
constexpr std::chrono::milliseconds k_stop_answers{1500};
constexpr std::chrono::milliseconds k_answers_after_shutdown{300};
// The same after the end of input's grace, which has had its second already.
constexpr std::chrono::milliseconds k_end_of_input_answers{800};
// The longest input line (without its end) that the driver reads: room for a byte list of a
// file of several tens of megabytes. A longer line is answered with an error and skipped.
constexpr std::size_t k_default_max_line_bytes = std::size_t(256) << 20;
// What a line's parsed value may cost at least: the line bound when that is larger.
constexpr std::size_t k_least_value_budget = std::size_t(64) << 20;
// How far the reader may be ahead of the dispatcher: the text of the lines read and their places.
constexpr std::size_t k_queued_bytes = std::size_t(16) << 20;

// The application handle of the driver: every event is printed as the window's page would get it,
// whether the core sends it through its own sink (an AppEventSink on this handle, as in the
// window) or through the handle; the payload's keys keep the order they stand in.
class HeadlessApp final : public ShellApp {
  public:
    explicit HeadlessApp(std::shared_ptr<OutputWriter> output) : m_output(std::move(output)) {}
    std::optional<Backend> managed_backend() const override { return m_backend; }
    void emit_event(std::string_view name, const OrderedJson& payload) override {
        OrderedJson line = {{"event", name}, {"payload", payload}};
        m_output->line(line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    }
    std::optional<Backend> m_backend;

  private:
    std::shared_ptr<OutputWriter> m_output;
};

// The one window every request comes from: events sent to it alone are printed like the rest.
class HeadlessWindow final : public ShellWindow {
  public:
    explicit HeadlessWindow(std::shared_ptr<OutputWriter> output) : m_output(std::move(output)) {}
    std::string label() const override { return "main"; }
    void emit_event(std::string_view name, const OrderedJson& payload) override {
        OrderedJson line = {{"event", name}, {"payload", payload}};
        m_output->line(line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    }

  private:
    std::shared_ptr<OutputWriter> m_output;
};

bool is_blank(const std::string& line) {
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

// Whether the line is an object whose (last) "shutdown" member is true, read without building
// the value.
bool is_shutdown_line(std::string_view text) {
    JsonCursor in(text, k_json_max_nesting);
    if (!in.begin_object("an object"))
        return false;
    bool shutdown = false;
    std::string key;
    for (;;) {
        auto more = in.next_key(key);
        if (!more)
            return false;
        if (!*more)
            break;
        if (key == "shutdown" && in.peek() == JsonCursor::Kind::Boolean) {
            auto flag = in.boolean_value("a boolean");
            if (!flag)
                return false;
            shutdown = *flag;
        } else {
            shutdown = key == "shutdown" ? false : shutdown;
            if (!in.skip_value())
                return false;
        }
    }
    return shutdown && in.finish();
}

// Reads lines until the input ends or a stop wakes it, at most the queue's bound ahead of the
// dispatcher, and hands them on as text. The shutdown line is acted on here, before any later
// line is taken: from then on the dispatcher runs nothing, and this thread reads on only once the
// backend's shutdown signal is set, so that a lock that a running command waits for and gets
// afterwards already sees it. A line that cannot be read (memory ran out) is answered as invalid.
void read_input(std::shared_ptr<DriverState> state, std::shared_ptr<LineQueue> queue,
                std::shared_ptr<InputLines> lines, Backend backend, std::size_t max_line_bytes) {
    for (;;) {
        ReadLine read;
        try {
            auto next = lines->next();
            if (next.kind == InputLines::Kind::Woken)
                return; // a stop: the main thread ends the driver
            if (next.kind == InputLines::Kind::Ended)
                break;
            if (next.kind == InputLines::Kind::TooLong) {
                read.invalid = "invalid request: line longer than " +
                               std::to_string(max_line_bytes) + " bytes";
            } else if (is_blank(next.text)) {
                continue;
            } else if (is_shutdown_line(next.text)) {
                state->shutdown_line();
                auto signal = backend.subscribe_shutdown();
                while (!signal.current() && !signal.is_closed())
                    (void)signal.wait_for_change();
                continue;
            } else {
                read.text = std::move(next.text);
            }
        } catch (...) {
            read = ReadLine{};
            read.invalid = "invalid request: " + describe_panic(std::current_exception());
        }
        try {
            if (!queue->push(std::move(read)))
                return;
            state->line_read();
        } catch (...) {
            // No room even for the line's place: it is lost, the next ones are read.
        }
    }
    queue->end();
    state->input_ended();
}

void write_answer(OutputWriter& output, const std::string& id_text, bool ok,
                  const std::string& text) {
    output.line("{\"id\":" + id_text + (ok ? ",\"ok\":" : ",\"error\":") + text + "}");
}

// The request of a line, parsed within the budget, or the answer that the line gets instead.
Result<Json> parse_request(std::string text, ParseBudget budget) {
    auto parsed = parse_json_within(text, budget, ArgsByteLists::AsBytes);
    std::string().swap(text);
    if (!parsed)
        return failure("invalid request: " + parsed.error());
    Json& request = parsed->value;
    if (!request.is_object())
        return failure("invalid request: not an object");
    // The one command of the table that takes a byte list keeps it as bytes.
    auto command = request.find("command");
    bool writes = command != request.end() && *command == "project_write";
    if (auto kept = expand_args_byte_lists(*parsed, writes ? "bytes" : "", budget); !kept)
        return failure("invalid request: " + kept.error());
    return std::move(parsed->value);
}

// One line's answer, given once whoever gives it (the command, or the dispatcher when handling
// the line failed), and counted as answered when the line was run.
class LineAnswer {
  public:
    LineAnswer(std::shared_ptr<DriverState> state, std::shared_ptr<OutputWriter> output,
               bool counted)
        : m_state(std::move(state)), m_output(std::move(output)), m_counted(counted) {}

    void give(const std::string& id_text, bool ok, const std::string& text) {
        if (m_given.exchange(true))
            return;
        try {
            write_answer(*m_output, id_text, ok, text);
        } catch (...) {
        }
        if (m_counted)
            m_state->request_answered();
    }
    // A line that is no request: {"id": null, "error": message}.
    void refuse(const std::string& message) {
        // A parse error quotes the bytes it stopped at, which need not be UTF-8.
        give("null", false, Json(message).dump(-1, ' ', false, Json::error_handler_t::replace));
    }

  private:
    std::shared_ptr<DriverState> m_state;
    std::shared_ptr<OutputWriter> m_output;
    bool m_counted;
    std::atomic<bool> m_given{false};
};

// Parses the line and dispatches its request, or answers it without running it (refused, or no
// request at all).
void handle_line(DriverState& state, ReadLine& line, DriverState::Start start,
                 const std::shared_ptr<LineAnswer>& answer, const std::shared_ptr<HeadlessApp>& app,
                 const std::shared_ptr<HeadlessWindow>& window, ParseBudget budget) {
    Result<Json> request = failure(line.invalid);
    if (line.invalid.empty())
        request = parse_request(std::move(line.text), budget);
    state.line_parsed();
    if (!request)
        return answer->refuse(request.error());
    std::string id_text = request->value("id", Json(nullptr)).dump();
    Invocation invocation;
    if (auto command = request->find("command"); command != request->end() && command->is_string())
        invocation.command = command->get<std::string>();
    if (start == DriverState::Start::Refuse) {
        bool known = command_table().find(invocation.command) != nullptr;
        return answer->give(
            id_text, false,
            Json(known ? std::string(k_shutting_down) : not_found_message(invocation.command))
                .dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    if (auto args = request->find("args"); args != request->end())
        invocation.args = std::move(*args);
    request = Json();
    invocation.app = app;
    invocation.window = window;
    invocation.responder = Responder(
        [answer, id_text](bool ok, std::string text) { answer->give(id_text, ok, text); });
    if (!dispatch_command(std::move(invocation)))
        invocation.responder.reject(not_found_message(invocation.command));
}

// Dispatches the read lines in order, parsing one at a time. Once the shutdown began, a line is
// answered without running: "Backend is shutting down", or the unknown command's answer. Anything
// that goes wrong with a line (memory that runs out included) becomes that line's error answer,
// and the next line is taken. Runs on a thread of its own; everything it uses is its own or
// shared.
void dispatch_requests(std::shared_ptr<DriverState> state, std::shared_ptr<LineQueue> queue,
                       std::shared_ptr<OutputWriter> output, std::shared_ptr<HeadlessApp> app,
                       std::shared_ptr<HeadlessWindow> window, ParseBudget budget) {
    for (;;) {
        std::optional<ReadLine> line;
        try {
            line = queue->pop();
        } catch (...) {
            continue;
        }
        if (!line)
            return;
        auto start = state->take_line();
        if (start == DriverState::Start::Drop)
            continue;
        std::shared_ptr<LineAnswer> answer;
        try {
            answer = std::make_shared<LineAnswer>(state, output, start == DriverState::Start::Run);
            handle_line(*state, *line, start, answer, app, window, budget);
        } catch (...) {
            state->line_parsed();
            if (answer) {
                try {
                    answer->refuse("Failed to handle the request: " +
                                   describe_panic(std::current_exception()));
                } catch (...) {
                }
            } else if (start == DriverState::Start::Run) {
                state->request_answered();
            }
        }
    }
}

int usage() {
    std::fprintf(stderr, "usage: quillora-driver [--data DIR] [--home DIR] [--temp DIR] "
                         "[--wait-for-answers] [--max-line-bytes N] "
                         "[--pause-at STEP --pause-folder DIR] [--fail-thread-starts N]\n");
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
    std::size_t fail_every = 0;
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
        if (flag == "--fail-thread-starts") {
            auto every = parse_byte_count(argv[++i]);
            if (!every)
                return usage();
            fail_every = *every;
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
    auto queue = std::make_shared<LineQueue>(k_queued_bytes);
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

    auto output = std::make_shared<OutputWriter>(STDOUT_FILENO);
    auto app = std::make_shared<HeadlessApp>(output);
    auto backend =
        create_backend({*data, *home, *temp}, std::make_shared<AppEventSink>(app, nullptr),
                       std::make_shared<ShellHostMessages>());
    if (!backend) {
        std::fprintf(stderr, "%s\n", backend.error().c_str());
        return 1;
    }
    app->m_backend = *backend;
    ParseBudget budget{std::max(max_line_bytes, k_least_value_budget)};
    std::thread reader(read_input, state, queue, lines, *backend, max_line_bytes);
    std::thread dispatcher(dispatch_requests, state, queue, output, app,
                           std::make_shared<HeadlessWindow>(output), budget);
    if (fail_every != 0)
        fail_thread_starts(fail_every);
    using Clock = std::chrono::steady_clock;
    for (;;) {
        switch (state->wait_next()) {
        case DriverState::Next::Stop: {
            // Only the requests started before the stop are waited for, and only briefly; nothing
            // waits for a client that does not read. The reader may be in the middle of a long
            // line, so the process ends here.
            auto end_by = Clock::now() + k_stop_answers;
            output->stop_after(end_by);
            shutdown_backend(*backend);
            end_by = std::max(end_by, Clock::now() + k_answers_after_shutdown);
            output->stop_after(end_by);
            (void)state->wait_answered(DriverState::StopWins::No, end_by);
            (void)output->flush(end_by);
            std::_Exit(0);
        }
        case DriverState::Next::ShutdownLine:
            shutdown_backend(*backend); // started requests go on; lines not started are refused
            continue;
        case DriverState::Next::InputEnded: {
            // The lines read before the end are started in order. The work gets a moment (or,
            // asked for, all the time it needs) to end by itself: a short request sent with the
            // input already closed still answers as it would have. The moment runs from the end
            // of input, or from the start of the line begun last: a command that waits (for a
            // lock, a probe) gets no more, and the lines behind it are then refused.
            std::optional<Clock::duration> grace;
            if (!wait_for_answers)
                grace = k_end_of_input_grace;
            auto settled = state->wait_settled(grace);
            if (settled == DriverState::Settled::Stopped)
                continue;
            std::optional<Clock::time_point> end_by;
            if (!wait_for_answers) {
                end_by = Clock::now() + k_end_of_input_answers;
                output->stop_after(*end_by);
            }
            if (settled == DriverState::Settled::Idle)
                state->refuse_the_rest();
            shutdown_backend(*backend);
            if (end_by) {
                end_by = std::max(*end_by, Clock::now() + k_answers_after_shutdown);
                output->stop_after(*end_by);
            }
            // What the shutdown does not wait for hears it and answers now.
            settled = state->wait_settled(std::nullopt, end_by);
            if (settled == DriverState::Settled::Stopped)
                continue;
            if (settled == DriverState::Settled::Done && output->flush(end_by)) {
                reader.join();
                dispatcher.join();
                return 0;
            }
            // A command that did not end, or a client that does not read: nothing waits for it.
            std::_Exit(0);
        }
        }
    }
}

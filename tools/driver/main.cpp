// quillora-driver: the program's commands without a window. Reads one request per line on
// standard input ({"id": ..., "command": "...", "args": {...}}), dispatches it through the real
// dispatcher and writes one JSON line per answer ({"id", "ok"} or {"id", "error"}) and per event
// ({"event", "payload"}), whether the core sends it through its sink or through the application
// handle. One thread reads the input and keeps the lines as text, at most k_queued_bytes ahead of
// the one that parses and dispatches them one at a time; the rest waits in the pipe. A line
// longer than 256 MiB (--max-line-bytes N sets another bound; a CR before the LF does not count)
// is answered {"id": null, "error": "invalid request: line longer than N bytes"} and skipped
// without being kept. The values of the requests, from the parse of their line to their end, share
// one budget as large as the line bound, and at least 64 MiB (--max-value-bytes N sets another
// budget, whatever the line bound): a request keeps of its arguments
// only the keys its command reads, and a line whose value would pass what requests in flight
// leave of the budget is answered at once (never held back) {"id": null, "error": "invalid
// request: value larger than N bytes in memory" followed by what requests in flight hold}; a
// token (string or number) is measured before it is read. The byte list of a `project_write` is
// read straight into bytes; a byte list in an answer is written as its text is made. A line
// longer than 4 MiB waits for room in the process's one memory account (its text, then its
// value) while answers hold it, reading nothing more meanwhile (tools/driver/input_lines.hpp);
// it never waits for the room of a peer whose reply has not begun to arrive (a web service that
// does not answer), and alone among the answers it always goes. A stop and the end of the input
// end the wait; a shutdown line waiting behind it in the input, or other work holding room that
// waits for more beside it, ends it with the line answered as one that could not be held.
//
// Stops. SIGINT and SIGTERM start the backend's shutdown at once (a running compile is
// cancelled): no line is started after them, the driver writes the answers of the requests that
// had started, as far as they come and the client takes them within a moment, and exits 0
// without reading on. A second SIGINT or SIGTERM ends the driver at once. The line
// {"shutdown":true} is acted on by the reading thread as soon as it is read: the shutdown starts
// at once, requests that had started go on (a wait for a lock ends with "Backend is shutting
// down"), and every line not yet started, sent before the shutdown line or after it, is answered
// without running ("Backend is shutting down", or "Command <name> not found") until the input
// ends. The end of input is a stop, as closing the window is: the lines read before it are
// started in order, and the work gets one second to end by itself, counted from the end of input
// or from the start of the line begun last (the first line is started however long the start-up
// took); then the backend shuts down (which stops the work
// still running and brings its answers), the lines not yet started are refused and the driver
// exits 0. With --wait-for-answers the end of input first waits for every line and every
// outstanding answer instead, and for the client to take them, for batches of long work; a
// server or a child that never answers then keeps the driver running until SIGINT or SIGTERM.
//
// One deadline: from the moment of a stop (a signal, the end of the end of input's wait) the
// process ends within two seconds whatever any thread is doing (platform/runtime/stop_deadline).
// Output that a client does not read holds nothing up after a stop: a line not yet begun is begun
// only when the client can take it whole, never after the deadline, and a line begun before the
// stop that the client does not take in time is cut at the deadline (a client reads whole lines
// only). SIGINT and SIGTERM are blocked before any thread exists (quillora_early_stop_signals), so
// a stop that comes while the driver starts is one like any other. The threads the driver needs
// (the stop-signal watcher, the watchdog, the writers of standard output and standard error, the
// reader and the dispatcher) start before anything else; when one cannot, the driver writes one
// line on standard error and exits 1. The reader starts before the backend is made: when the
// start-up is held up (a data folder that stopped answering) and the input ends, the stop begins
// a second later. When no thread can run the shutdown that the shutdown line starts, the main
// thread runs it and says so on standard error; the lines are still answered until the input
// ends.
//
// For tests that check what a start settled: with "--announce-start-up-settled", once every job of
// the backend's start-up (the replays of interrupted work, the settling of what killed sync
// commands and skills replacements left, the sweep of leftovers) has ended, the driver prints the
// event {"event": "driver-start-up-settled", "payload": {}}, once; it comes before or after any
// answer, and also when a shutdown ended the jobs early (a thread of its own waits for them).
//
// For tests that must change the disk at a known point of a sync command or a skills
// replacement: with "--pause-at STEP --pause-folder DIR", the first time (with "STEP@N", the Nth
// time) the sync, the skills replacement, a project's own start-up steps, a direct application
// of a proposal, the replay of an interrupted application, the end of an interrupted turn or a
// commit's blob writes reach the step STEP (see core/sync/sync_hooks.hpp,
// core/skills/skill_staging.hpp, core/backend/project_gates.hpp, tools/driver/step_pause.hpp) the
// driver creates DIR/paused and waits until DIR/resume exists (at most 60 seconds) before the
// command goes on; it creates DIR/stopping once the backend's shutdown has begun. For tests of a
// process at its thread limit: with "--fail-thread-starts N", every Nth thread start after the
// driver's own fails, those of the backend's start-up among them (with N = 1 no worker is ever
// there to take a command's task); with "--fail-thread-start-at N", only the Nth thread start of
// the process fails, the driver's own counted (the first is the watcher's).

#include "core/backend/lifecycle.hpp"
#include "platform/fs/known_folders.hpp"
#include "platform/json/bounded_parse.hpp"
#include "platform/process/piped_child.hpp"
#include "platform/process/stop_signals.hpp"
#include "platform/runtime/allocator_arenas.hpp"
#include "platform/runtime/diagnostics.hpp"
#include "platform/runtime/line_writer.hpp"
#include "platform/runtime/memory_account.hpp"
#include "platform/runtime/stop_deadline.hpp"
#include "platform/runtime/thread_start.hpp"
#include "shell/app_event_sink.hpp"
#include "shell/host_messages.hpp"
#include "tools/driver/driver_options.hpp"
#include "tools/driver/driver_state.hpp"
#include "tools/driver/headless_app.hpp"
#include "tools/driver/input_lines.hpp"
#include "tools/driver/input_reader.hpp"
#include "tools/driver/request_dispatcher.hpp"
#include "tools/driver/step_pause.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

using namespace quillora;

namespace {

using Clock = std::chrono::steady_clock;

// The event of --announce-start-up-settled.
constexpr std::string_view k_start_up_settled_event = "driver-start-up-settled";

// How long the end of input lets outstanding work end by itself before the shutdown stops it:
// counted from the end of input, or from the start of the line begun last when that is later.
constexpr std::chrono::milliseconds k_end_of_input_grace{1000};
// How long, after a stop (a signal, or the end of input's grace), the answers it brings may take
// to come and be written, and at least how long after the shutdown's own steps; what is not
// written by then is dropped and the driver exits. The stop's deadline bounds all of it.
constexpr std::chrono::milliseconds k_stop_answers{1500};
constexpr std::chrono::milliseconds k_answers_after_shutdown{300};
// The same after the end of input's grace, which has had its second already.
constexpr std::chrono::milliseconds k_end_of_input_answers{800};
// What the values of the requests and the answers in flight may hold together, at least: four
// times the line bound when that is larger. An answer's buffer is reserved before it is made
// and waits for room (platform/runtime/memory_account.hpp).
constexpr std::size_t k_least_answer_whole = std::size_t(1) << 30;
// The whole stated for the process. For tests, QUILLORA_MEMORY_WHOLE_BYTES (a positive decimal)
// lowers it, never raises it, so that work waits for room with inputs of a few megabytes.
std::size_t stated_whole(std::size_t max_line_bytes) {
    std::size_t whole = std::max(k_least_answer_whole,
                                 max_line_bytes > SIZE_MAX / 4 ? SIZE_MAX : 4 * max_line_bytes);
    if (const char* lower = std::getenv("QUILLORA_MEMORY_WHOLE_BYTES"); lower && *lower) {
        std::size_t bytes = 0;
        std::string_view digits(lower);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
        if (error == std::errc() && end == digits.data() + digits.size() && bytes > 0)
            whole = std::min(whole, bytes);
    }
    return whole;
}
// How far the reader may be ahead of the dispatcher: the text of the lines read and their places.
constexpr std::size_t k_queued_bytes = std::size_t(16) << 20;

// The backend, for the threads started before it exists: they wait until it is there.
struct StartGate {
    std::latch open{1};
    std::optional<Backend> backend;
};

// Starts one of the threads the driver needs, or refuses to start.
std::thread start_needed_thread(std::move_only_function<void()> body) {
    auto started = start_thread(std::move(body));
    if (!started)
        refuse_to_start(started.error());
    return std::move(*started);
}

// The earlier of two moments, the second optional.
Clock::time_point earliest(Clock::time_point first, std::optional<Clock::time_point> second) {
    return second ? std::min(first, *second) : first;
}

// Prints the event of --announce-start-up-settled once every start-up job of `backend` has ended
// (jobs started by jobs included: a job is counted until it has run). The waiting thread is left
// to itself: a job that never ends (a file system that stopped answering) keeps it waiting until
// the process ends, as the shutdown leaves such a job. No thread for it: no event.
void announce_start_up_settled(const Backend& backend, const std::shared_ptr<HeadlessApp>& app) {
    auto started = start_thread([backend, app] {
        backend->start_up.jobs.wait();
        app->emit_event(k_start_up_settled_event, OrderedJson::object());
    });
    if (!started) {
        write_diagnostic(started.error() + "; no driver-start-up-settled event will come");
        return;
    }
    started->detach();
}

} // namespace

int main(int argc, char** argv) {
    limit_allocator_arenas();
    map_large_blocks();
    auto options = parse_driver_options(argc, argv);
    if (!options)
        return usage();
    // Before any thread starts, so that the seam counts every start of the process.
    if (options->fail_at != 0)
        fail_thread_start_at(options->fail_at);
    // A write to an agent that has gone fails with an error instead of ending the driver.
    ignore_broken_pipe_signal();

    auto state = std::make_shared<DriverState>();
    auto queue = std::make_shared<LineQueue>(k_queued_bytes);
    // One budget for the values of every request from its parse to its end; a long line takes
    // room for its value (within it) before it is handed out.
    const std::size_t value_budget = request_value_budget(*options);
    auto opened = InputLines::open(STDIN_FILENO, options->max_line_bytes, value_budget);
    if (!opened)
        refuse_to_start(opened.error());
    auto lines = std::make_shared<InputLines>(std::move(*opened));
    // Before any other thread starts, so that every thread leaves these signals to the watcher.
    // The watcher starts the stop's deadline, stops the reader and the dispatcher at once (no line
    // is started after it) and tells the main thread, which runs the shutdown. A second signal
    // ends the process at once.
    if (auto watched = watch_stop_signals(
            [state, queue, lines] {
                begin_stop_deadline();
                state->request_stop();
                queue->close();
                lines->wake();
            },
            [] { end_process(0); });
        !watched)
        refuse_to_start(watched.error());
    if (auto watchdog = start_stop_watchdog(); !watchdog)
        refuse_to_start(watchdog.error());
    auto output = LineWriter::start(STDOUT_FILENO);
    if (!output)
        refuse_to_start(output.error());
    auto errors = LineWriter::start(STDERR_FILENO);
    if (!errors)
        refuse_to_start(errors.error());
    keep_lines_whole(*output);
    keep_lines_whole(*errors);
    use_diagnostics_writer(*errors);

    auto gate = std::make_shared<StartGate>();
    auto app = std::make_shared<HeadlessApp>(*output);
    std::size_t max_line_bytes = options->max_line_bytes;
    bool wait_for_answers = options->wait_for_answers;
    // The reader starts at once: the end of input is heard while the start-up is held up.
    std::thread reader =
        start_needed_thread([gate, state, queue, lines, max_line_bytes, wait_for_answers] {
            read_input(
                state, queue, lines,
                [gate]() -> std::optional<Backend> {
                    if (!gate->open.try_wait())
                        return std::nullopt;
                    return *gate->backend;
                },
                max_line_bytes);
            // The main thread takes the end of input at once unless it is held up, by a start-up
            // that does not end (a data folder that stopped answering) or by the shutdown it runs
            // itself: then the stop begins here, a moment later, and its deadline ends the driver.
            if (!wait_for_answers && !state->wait_input_end_taken(k_end_of_input_grace))
                begin_stop_deadline();
        });
    // One budget for the values of every request from its parse to its end; and one whole for
    // them, the long lines and the answers in flight together.
    RequestBudget budget(value_budget);
    MemoryAccount::process().set_whole(stated_whole(max_line_bytes));
    std::thread dispatcher =
        start_needed_thread([gate, state, queue, output = *output, app,
                             window = std::make_shared<HeadlessWindow>(*output), budget] {
            gate->open.wait();
            dispatch_requests(state, queue, output, app, window, budget);
        });

    // From here on, after the driver's own threads: the backend's start-up counts as any other
    // work, so that which starts fail never depends on how far the start-up has come.
    if (options->fail_every != 0)
        fail_thread_starts(options->fail_every);
    if (options->pause_folder)
        pause_at_step(options->pause_step, *options->pause_folder);
    if (!options->home) {
        auto found = home_folder();
        if (!found)
            refuse_to_start(found.error());
        options->home = *found;
    }
    if (!options->data)
        options->data = application_data_folder(*options->home);
    if (!options->temp)
        options->temp = system_temp_folder();
    auto backend = create_backend({*options->data, *options->home, *options->temp},
                                  std::make_shared<AppEventSink>(app, nullptr),
                                  std::make_shared<ShellHostMessages>());
    if (!backend)
        refuse_to_start(backend.error());
    app->m_backend = *backend;
    if (options->announce_start_up_settled)
        announce_start_up_settled(*backend, app);
    auto stop_note = options->pause_folder
                         ? note_stop_in(backend->shutdown_check(), *options->pause_folder)
                         : std::nullopt;
    gate->backend = *backend;
    gate->open.count_down();

    // The shutdown that the shutdown line starts runs beside the main thread, which then still
    // hears the end of input and a stop.
    std::optional<std::thread> shutdown_runner;
    for (;;) {
        switch (state->wait_next()) {
        case DriverState::Next::Stop: {
            // Only the requests started before the stop are waited for, and only briefly; nothing
            // waits for a client that does not read. The reader may be in the middle of a long
            // line, so the process ends here, by the stop's deadline at the latest.
            auto end_by = Clock::now() + k_stop_answers;
            (*output)->stop_after(end_by);
            shutdown_backend(*backend);
            end_by = earliest(std::max(end_by, Clock::now() + k_answers_after_shutdown),
                              stop_deadline());
            (*output)->stop_after(end_by);
            (void)state->wait_answered(DriverState::StopWins::No, end_by);
            (void)(*output)->flush(end_by);
            (void)(*errors)->flush(end_by);
            end_process(0);
        }
        case DriverState::Next::ShutdownLine: {
            // Started requests go on; lines not started are refused.
            if (shutdown_runner)
                continue;
            auto started = start_thread([backend = *backend] { shutdown_backend(backend); });
            if (started) {
                shutdown_runner = std::move(*started);
                continue;
            }
            // No thread for it: the shutdown runs here. The lines go on being answered "Backend
            // is shutting down" until the input ends, which the reader then hears (above).
            write_diagnostic(started.error() + "; the shutdown runs on the main thread");
            shutdown_backend(*backend);
            continue;
        }
        case DriverState::Next::InputEnded: {
            // The lines read before the end are started in order. The work gets a moment (or,
            // asked for, all the time it needs) to end by itself: a short request sent with the
            // input already closed still answers as it would have. The moment runs from the end
            // of input, or from the start of the line begun last: a command that waits (for a
            // lock, a probe) gets no more, and the lines behind it are then refused.
            std::optional<Clock::duration> grace;
            if (!options->wait_for_answers)
                grace = k_end_of_input_grace;
            auto settled = state->wait_settled(grace);
            if (settled == DriverState::Settled::Stopped)
                continue;
            // Asked to wait for the answers, the driver also waits for the client to take them;
            // a stop ends that wait.
            if (options->wait_for_answers && !(*output)->flush(std::nullopt))
                continue;
            // The stop: from here on the process ends within the deadline.
            begin_stop_deadline();
            auto end_by = Clock::now() + k_end_of_input_answers;
            (*output)->stop_after(end_by);
            if (settled == DriverState::Settled::Idle)
                state->refuse_the_rest();
            shutdown_backend(*backend);
            end_by = earliest(std::max(end_by, Clock::now() + k_answers_after_shutdown),
                              stop_deadline());
            (*output)->stop_after(end_by);
            // What the shutdown does not wait for hears it and answers now.
            settled = state->wait_settled(std::nullopt, end_by);
            if (settled == DriverState::Settled::Stopped)
                continue;
            bool written = (*output)->flush(end_by) && (*errors)->flush(end_by);
            if (settled == DriverState::Settled::Done && written) {
                reader.join();
                dispatcher.join();
                if (shutdown_runner)
                    shutdown_runner->join();
                return 0;
            }
            // A command that did not end, or a client that does not read: nothing waits for it.
            end_process(0);
        }
        }
    }
}

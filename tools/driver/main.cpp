// quillora-driver: the program's commands without a window. Reads one request per line on
// standard input ({"id": ..., "command": "...", "args": {...}}), dispatches it through the real
// dispatcher and writes one JSON line per answer ({"id", "ok"} or {"id", "error"}) and per event
// ({"event", "payload"}), whether the core sends it through its sink or through the application
// handle. One thread reads the input and keeps the lines as text, at most k_queued_bytes ahead of
// the one that parses and dispatches them one at a time; the rest waits in the pipe. A line
// longer than 256 MiB (--max-line-bytes N sets another bound; a CR before the LF does not count)
// is answered {"id": null, "error": "invalid request: line longer than N bytes"} and skipped
// without being kept. The values of the requests, from the parse of their line to their end, share
// one budget as large as the line bound, and at least 64 MiB: a request keeps of its arguments
// only the keys its command reads, and a line whose value would pass what requests in flight
// leave of the budget is answered at once (never held back) {"id": null, "error": "invalid
// request: value larger than N bytes in memory" followed by what requests in flight hold}; a
// token (string or number) is measured before it is read. The byte list of a `project_write` is
// read straight into bytes; a byte list in an answer is written as its text is made.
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
#include "platform/fs/known_folders.hpp"
#include "platform/json/bounded_parse.hpp"
#include "platform/process/piped_child.hpp"
#include "platform/process/stop_signals.hpp"
#include "platform/runtime/thread_start.hpp"
#include "shell/app_event_sink.hpp"
#include "shell/host_messages.hpp"
#include "tools/driver/driver_options.hpp"
#include "tools/driver/driver_state.hpp"
#include "tools/driver/headless_app.hpp"
#include "tools/driver/input_lines.hpp"
#include "tools/driver/input_reader.hpp"
#include "tools/driver/output_writer.hpp"
#include "tools/driver/request_dispatcher.hpp"
#include "tools/driver/step_pause.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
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
// What a line's parsed value may cost at least: the line bound when that is larger.
constexpr std::size_t k_least_value_budget = std::size_t(64) << 20;
// How far the reader may be ahead of the dispatcher: the text of the lines read and their places.
constexpr std::size_t k_queued_bytes = std::size_t(16) << 20;

} // namespace

int main(int argc, char** argv) {
    // A write to an agent that has gone fails with an error instead of ending the driver.
    ignore_broken_pipe_signal();
    auto options = parse_driver_options(argc, argv);
    if (!options)
        return usage();
    auto& [data, home, temp, pause_folder, pause_step, wait_for_answers, max_line_bytes,
           fail_every] = *options;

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
    // One budget for the values of every request from its parse to its end.
    RequestBudget budget(std::max(max_line_bytes, k_least_value_budget));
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

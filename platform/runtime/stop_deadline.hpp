#pragma once

#include "platform/result.hpp"

#include <chrono>
#include <memory>
#include <optional>

namespace quillora {

class LineWriter;

// The process's one stop deadline. From the moment of a stop (begin_stop_deadline: a stop signal,
// the end of the driver's input, the window's close), the process ends within k_stop_deadline
// whatever any thread is doing: a watchdog thread made at start-up ends it at the deadline, exit
// status 0. Work that hears the stop earlier answers by then; what does not is cut as a kill cuts
// it, and leaves what a kill leaves at that point of its step (the stores are replaced whole;
// what else a step leaves, and whether the next start settles it, is the step's own affair).
// Output is cut too. Each writer given to keep_lines_whole() begins a line after the stop only
// when the reader can take it whole at once, and never past the deadline (LineWriter); the end of
// the process waits a short moment for a line being written. But a line begun before the stop
// whose reader does not take it in time is cut where the reader stopped: a reader takes whole
// lines only. Any thread, unless said otherwise.

// From the stop to the end of the process, at most.
inline constexpr std::chrono::milliseconds k_stop_deadline{2000};

// Starts the watchdog; call once, at start-up, before anything can stop the process. Fails with
// "Failed to start a thread: ..." when its thread cannot start.
[[nodiscard]] Status start_stop_watchdog();

// The writers whose lines the end of the process keeps whole; from the stop on, they wait for
// their reader until the watchdog starts to end the process at the latest.
void keep_lines_whole(std::shared_ptr<LineWriter> writer);

// The moment of a stop: the first call starts the deadline, later ones change nothing.
void begin_stop_deadline();

// When the process ends at the latest; none before a stop.
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point> stop_deadline();

// Ends the process now with `status`, between two lines of each writer kept whole (a line being
// written gets a moment to end). Nothing else runs: no destructor, no exit handler.
[[noreturn]] void end_process(int status);

} // namespace quillora

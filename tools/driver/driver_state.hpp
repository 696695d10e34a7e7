#pragma once

#include "platform/json/json_store.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace quillora {

// What the driver's threads tell each other: a stop request (SIGINT, SIGTERM), the shutdown
// line, the end of input, how many lines were read and how many the dispatcher took, and how many
// started requests still wait for their answer. The main thread alone runs the shutdown. Shared
// by every thread that uses it, so it outlives `main` for a thread still at work when `main`
// returns (the stop-signal thread never ends). Thread-safe.
class DriverState {
  public:
    enum class Next { Stop, ShutdownLine, InputEnded };
    // What the dispatcher does with the line it took: run it; answer it without running it (the
    // shutdown line came); or leave it unanswered (a stop came: the driver is ending).
    enum class Start { Run, Refuse, Drop };
    enum class StopWins { No, Yes };

    void request_stop();
    // The reader met the shutdown line: from now on no line is run.
    void shutdown_line();
    void line_read();
    void input_ended();
    // The dispatcher takes the next line; a line it runs counts as outstanding until
    // request_answered().
    [[nodiscard]] Start take_line();
    void request_answered();

    // Waits for the next thing the main thread must do; a stop request comes before the rest,
    // and a shutdown line is handed out once. The end of input is handed out once the dispatcher
    // has taken every line read before it.
    [[nodiscard]] Next wait_next();

    // Waits until every request started so far has its answer, or until `until` passes; with
    // `StopWins::Yes` a stop request ends the wait first. True when the answers are in and no stop
    // came first.
    [[nodiscard]] bool
    wait_answered(StopWins stop_wins,
                  std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
    [[nodiscard]] bool stop_requested();

  private:
    template <class Change> void update(Change&& change) {
        std::lock_guard lock(m_mutex);
        change();
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    bool m_shutdown_asked = false;
    bool m_shutdown_pending = false; // not yet handed to the main thread
    bool m_input_ended = false;
    std::size_t m_read = 0;
    std::size_t m_taken = 0;
    std::size_t m_outstanding = 0;
};

// One line read, as the dispatcher takes it: a request (a JSON object), or the answer that a line
// which is none gets (not JSON, not an object, too long).
struct ReadLine {
    std::optional<Json> request;
    std::string invalid;
    std::size_t bytes = 0; // the line's length, for the queue's bound
};

// The lines read and parsed that wait for the dispatcher, in order. Bounded by count and by the
// bytes of their text (one line of any length still fits), so that the reader stays a bounded
// distance ahead and the rest of the input waits in the pipe: push() waits for room. close()
// (a stop) ends every wait; from then on push() refuses and pop() gives nothing. Thread-safe.
class LineQueue {
  public:
    LineQueue(std::size_t max_lines, std::size_t max_bytes)
        : m_max_lines(max_lines), m_max_bytes(max_bytes) {}

    // False when the queue was closed.
    [[nodiscard]] bool push(ReadLine line);
    // No more lines will come; those queued are still taken.
    void end();
    void close();
    // The next line; none once closed, or once ended and empty.
    [[nodiscard]] std::optional<ReadLine> pop();

  private:
    std::size_t m_max_lines;
    std::size_t m_max_bytes;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<ReadLine> m_lines;
    std::size_t m_bytes = 0;
    bool m_ended = false;
    bool m_closed = false;
};

} // namespace quillora

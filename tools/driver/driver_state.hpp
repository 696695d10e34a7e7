#pragma once

#include "platform/runtime/memory_account.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace quillora {

// What the driver's threads tell each other: a stop request (SIGINT, SIGTERM), the shutdown
// line, the end of input, how many lines were read and how many the dispatcher took (and when
// it took the last), and how many started requests still wait for their answer. The main thread
// alone runs the shutdown. Shared by every thread that uses it, so it outlives `main` for a
// thread still at work when `main` returns (the stop-signal thread never ends). Thread-safe.
class DriverState {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Next { Stop, ShutdownLine, InputEnded };
    // What the dispatcher does with the line it took: run it; answer it without running it (the
    // shutdown began); or leave it unanswered (a stop came: the driver is ending).
    enum class Start { Run, Refuse, Drop };
    enum class StopWins { No, Yes };
    // How a wait for the lines read to be settled ended.
    enum class Settled { Done, Stopped, Idle };

    void request_stop();
    // The reader met the shutdown line: from now on no line is run.
    void shutdown_line();
    // The end of input's grace is over: from now on no line is run (as after the shutdown line,
    // but the main thread is not told again).
    void refuse_the_rest();
    void line_read();
    void input_ended();
    // The dispatcher takes the next line; a line it runs or refuses counts as outstanding until
    // request_answered(). Until line_parsed(), the line is being parsed, which the end of input's
    // grace does not cut short.
    [[nodiscard]] Start take_line();
    // The line taken last has been parsed: its command starts now.
    void line_parsed();
    void request_answered();

    // Waits for the next thing the main thread must do; a stop request comes before the rest.
    // A shutdown line and the end of input are each handed out once, as soon as they come.
    [[nodiscard]] Next wait_next();

    // Waits until every line read before the end of input has been taken and every request
    // started has its answer (Done), a stop request comes (Stopped), or, with `idle_limit`, the
    // dispatcher has started no command for that long since the later of the end of input and
    // its last start (the parse of a line does not count, and the limit runs only once the
    // dispatcher has taken a line), or `until` passes (Idle).
    [[nodiscard]] Settled wait_settled(std::optional<Clock::duration> idle_limit,
                                       std::optional<Clock::time_point> until = std::nullopt);

    // Waits until every line taken so far (run or refused) has its answer, or until `until` passes;
    // with `StopWins::Yes` a stop request ends the wait first. True when the answers are in and no
    // stop came first.
    [[nodiscard]] bool wait_answered(StopWins stop_wins,
                                     std::optional<Clock::time_point> until = std::nullopt);
    [[nodiscard]] bool stop_requested();

    // Waits at most `limit` for the main thread to take the end of input (wait_next), or for a
    // stop; false when neither came: the main thread is held up (by the start-up, or by a
    // shutdown it runs itself).
    [[nodiscard]] bool wait_input_end_taken(Clock::duration limit);

  private:
    template <class Change> void update(Change&& change) {
        std::lock_guard lock(m_mutex);
        change();
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    bool m_refusing = false;
    bool m_shutdown_pending = false; // a shutdown line not yet handed to the main thread
    bool m_shutdown_line_seen = false;
    bool m_input_ended = false;
    bool m_input_end_pending = false; // not yet handed to the main thread
    Clock::time_point m_input_ended_at;
    Clock::time_point m_last_take;
    bool m_parsing = false;
    std::size_t m_read = 0;
    std::size_t m_taken = 0;
    std::size_t m_outstanding = 0;
};

// One line read, as the dispatcher takes it: the request's text, or the answer that a line
// which cannot be one gets (too long, or unreadable).
struct ReadLine {
    std::string text;
    std::string invalid;
    // The room `text` holds in the process's memory account while it waits and is parsed.
    MemoryAccount::Charge charge;
};

// The lines read that wait for the dispatcher, in order, as text: a line costs its text and a
// fixed share for its place in the queue (k_queued_line_cost), and the queue holds at most
// `max_cost` (one line of any length still fits), so that the reader stays a bounded distance
// ahead and the rest of the input waits in the pipe: push() waits for room. close() (a stop) ends
// every wait; from then on push() refuses and pop() gives nothing. Thread-safe.
class LineQueue {
  public:
    explicit LineQueue(std::size_t max_cost) : m_max_cost(max_cost) {}

    // What a queued line costs beyond its text's block.
    static constexpr std::size_t k_queued_line_cost = 128;
    // What `line` counts for in the queue.
    [[nodiscard]] static std::size_t cost(const ReadLine& line);

    // False when the queue was closed.
    [[nodiscard]] bool push(ReadLine line);
    // No more lines will come; those queued are still taken.
    void end();
    void close();
    // The next line; none once closed, or once ended and empty.
    [[nodiscard]] std::optional<ReadLine> pop();
    // What the queued lines count for now.
    [[nodiscard]] std::size_t queued_cost();

  private:
    std::size_t m_max_cost;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<ReadLine> m_lines;
    std::size_t m_cost = 0;
    bool m_ended = false;
    bool m_closed = false;
};

} // namespace quillora

/*
 * Coordinates the driver's threads through two monitors, each with one mutex and one condition
 * variable. DriverState keeps flags and counters that the reader, the dispatcher and the main
 * thread change and wait on, and LineQueue carries the lines between reader and dispatcher within
 * a cost limit. Changes that can end a wait notify all waiters, since waits with different
 * conditions share one variable.
 */
#include "tools/driver/driver_state.hpp"

#include "platform/json/bounded_parse.hpp"

#include <algorithm>

namespace quillora {

void DriverState::request_stop() {
    update([&] { m_stop = true; });
}

void DriverState::shutdown_line() {
    update([&] {
        m_shutdown_pending = !m_shutdown_line_seen;
        m_shutdown_line_seen = true;
        m_refusing = true;
    });
}

void DriverState::refuse_the_rest() {
    update([&] { m_refusing = true; });
}

void DriverState::line_read() {
    update([&] { ++m_read; });
}

void DriverState::input_ended() {
    update([&] {
        m_input_ended = true;
        m_input_end_pending = true;
        m_input_ended_at = Clock::now();
    });
}

DriverState::Start DriverState::take_line() {
    std::lock_guard lock(m_mutex);
    // Counted even when the line is dropped, but a dropped line never becomes outstanding, so it
    // must not be followed by request_answered().
    ++m_taken;
    m_last_take = Clock::now();
    m_parsing = true;
    m_changed.notify_all();
    if (m_stop)
        return Start::Drop;
    // A refused line is settled only once its answer is queued, as a line that runs.
    ++m_outstanding;
    return m_refusing ? Start::Refuse : Start::Run;
}

void DriverState::line_parsed() {
    update([&] {
        m_parsing = false;
        // Moves the start of the idle limit to the end of the parse, so that a long parse uses up
        // none of it.
        m_last_take = Clock::now();
    });
}

// Must be called exactly once for each line that take_line() answered with Run or Refuse. The
// counter is unsigned, so one call too many would wrap it round and keep waits for zero from
// ending.
void DriverState::request_answered() {
    update([&] { --m_outstanding; });
}

DriverState::Next DriverState::wait_next() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_stop || m_shutdown_pending || m_input_end_pending; });
    if (m_stop)
        return Next::Stop;
    if (std::exchange(m_shutdown_pending, false))
        return Next::ShutdownLine;
    m_input_end_pending = false;
    // Wakes wait_input_end_taken(), which waits for this flag to clear.
    m_changed.notify_all();
    return Next::InputEnded;
}

// Also true at once when no end of input is pending, so the result only means something after
// input_ended().
bool DriverState::wait_input_end_taken(Clock::duration limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_stop || !m_input_end_pending; });
}

DriverState::Settled DriverState::wait_settled(std::optional<Clock::duration> idle_limit,
                                               std::optional<Clock::time_point> until) {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_stop)
            return Settled::Stopped;
        if (m_input_ended && m_taken == m_read && m_outstanding == 0)
            return Settled::Done;
        std::optional<Clock::time_point> wake = until;
        // Until the dispatcher has taken a line the second does not run: a start-up that took
        // longer than it leaves the lines read before the end of input to be started as usual.
        if (idle_limit && !m_parsing && m_taken > 0) {
            // With the input ended at 10 s, the last take at 12 s and a limit of 1 s, this gives
            // 13 s; an `until` of 12.5 s would win. It is worked out anew on each pass because
            // m_last_take moves.
            auto idle_end = std::max(m_input_ended_at, m_last_take) + *idle_limit;
            wake = wake ? std::min(*wake, idle_end) : idle_end;
        }
        if (wake && Clock::now() >= *wake)
            return Settled::Idle;
        if (wake)
            m_changed.wait_until(lock, *wake);
        else
            m_changed.wait(lock);
    }
}

bool DriverState::wait_answered(StopWins stop_wins, std::optional<Clock::time_point> until) {
    std::unique_lock lock(m_mutex);
    auto answered = [&] { return m_outstanding == 0; };
    auto done = [&] { return answered() || (stop_wins == StopWins::Yes && m_stop); };
    if (until)
        m_changed.wait_until(lock, *until, done);
    else
        m_changed.wait(lock, done);
    // Checked again because the wait may have ended by time. Under StopWins::Yes a stop gives
    // false even if all answers are in.
    return answered() && !(stop_wins == StopWins::Yes && m_stop);
}

bool DriverState::stop_requested() {
    std::lock_guard lock(m_mutex);
    return m_stop;
}

// Counts capacity, not length, and must give the same figure at push and at pop, or m_cost would
// drift. Do not resize a string while it is queued.
std::size_t LineQueue::cost(const ReadLine& line) {
    return k_queued_line_cost + heap_block(line.text.capacity() + 1) +
           heap_block(line.invalid.capacity() + 1);
}

bool LineQueue::push(ReadLine line) {
    std::size_t line_cost = cost(line);
    std::unique_lock lock(m_mutex);
    // An empty queue takes a line of any cost; otherwise a line dearer than the limit would wait
    // forever.
    m_changed.wait(lock,
                   [&] { return m_closed || m_lines.empty() || m_cost + line_cost <= m_max_cost; });
    if (m_closed)
        return false;
    m_cost += line_cost;
    m_lines.push_back(std::move(line));
    m_changed.notify_all();
    return true;
}

void LineQueue::end() {
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_changed.notify_all();
}

void LineQueue::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_lines.clear();
    m_cost = 0;
    m_changed.notify_all();
}

std::optional<ReadLine> LineQueue::pop() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_closed || !m_lines.empty() || m_ended; });
    // After end() the queued lines still come out, but after close() none do.
    if (m_closed || m_lines.empty())
        return std::nullopt;
    ReadLine line = std::move(m_lines.front());
    m_lines.pop_front();
    m_cost -= cost(line);
    m_changed.notify_all();
    return line;
}

std::size_t LineQueue::queued_cost() {
    std::lock_guard lock(m_mutex);
    return m_cost;
}

} // namespace quillora

#include "tools/driver/driver_state.hpp"

namespace quillora {

void DriverState::request_stop() {
    update([&] { m_stop = true; });
}

void DriverState::shutdown_line() {
    update([&] {
        m_shutdown_pending = !m_shutdown_asked;
        m_shutdown_asked = true;
    });
}

void DriverState::line_read() {
    update([&] { ++m_read; });
}

void DriverState::input_ended() {
    update([&] { m_input_ended = true; });
}

DriverState::Start DriverState::take_line() {
    std::lock_guard lock(m_mutex);
    ++m_taken;
    m_changed.notify_all();
    if (m_stop)
        return Start::Drop;
    if (m_shutdown_asked)
        return Start::Refuse;
    ++m_outstanding;
    return Start::Run;
}

void DriverState::request_answered() {
    update([&] { --m_outstanding; });
}

DriverState::Next DriverState::wait_next() {
    std::unique_lock lock(m_mutex);
    auto all_taken = [&] { return m_input_ended && m_taken == m_read; };
    m_changed.wait(lock, [&] { return m_stop || m_shutdown_pending || all_taken(); });
    if (m_stop)
        return Next::Stop;
    if (std::exchange(m_shutdown_pending, false))
        return Next::ShutdownLine;
    return Next::InputEnded;
}

bool DriverState::wait_answered(StopWins stop_wins,
                                std::optional<std::chrono::steady_clock::time_point> until) {
    std::unique_lock lock(m_mutex);
    auto answered = [&] { return m_outstanding == 0; };
    auto done = [&] { return answered() || (stop_wins == StopWins::Yes && m_stop); };
    if (until)
        m_changed.wait_until(lock, *until, done);
    else
        m_changed.wait(lock, done);
    return answered() && !(stop_wins == StopWins::Yes && m_stop);
}

bool DriverState::stop_requested() {
    std::lock_guard lock(m_mutex);
    return m_stop;
}

bool LineQueue::push(ReadLine line) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] {
        return m_closed || m_lines.empty() ||
               (m_lines.size() < m_max_lines && m_bytes + line.bytes <= m_max_bytes);
    });
    if (m_closed)
        return false;
    m_bytes += line.bytes;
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
    m_changed.notify_all();
}

std::optional<ReadLine> LineQueue::pop() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_closed || !m_lines.empty() || m_ended; });
    if (m_closed || m_lines.empty())
        return std::nullopt;
    ReadLine line = std::move(m_lines.front());
    m_lines.pop_front();
    m_bytes -= line.bytes;
    m_changed.notify_all();
    return line;
}

} // namespace quillora

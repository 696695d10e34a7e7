#include "platform/runtime/line_writer.hpp"

#include "platform/runtime/descriptor_writes.hpp"
#include "platform/runtime/thread_start.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace quillora {

namespace {

// How much may wait unwritten before line() waits for the reader.
constexpr std::size_t k_unwritten_bytes = std::size_t(4) << 20;

using Clock = std::chrono::steady_clock;

} // namespace

struct LineWriter::Shared {
    int descriptor = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
    std::size_t unwritten = 0; // bytes queued or being written
    std::optional<Clock::time_point> deadline;
    bool gone = false; // the reader closed its end: lines are dropped
    // Held while a line is being written; taken for good by hold_between_lines().
    std::timed_mutex line_mutex;

    void write_loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return !lines.empty(); });
            std::string text = std::move(lines.front());
            lines.pop_front();
            bool skip = gone;
            std::optional<Clock::time_point> stop = deadline;
            lock.unlock();
            LineWrite written = LineWrite::Dropped;
            {
                std::lock_guard line(line_mutex);
                if (!skip)
                    written = stop ? write_line_whole_by(descriptor, text, *stop)
                                   : write_line(descriptor, text);
            }
            lock.lock();
            gone = gone || written == LineWrite::Refused;
            unwritten -= text.size();
            changed.notify_all();
        }
    }

    // The earlier of `until` and the stop's deadline.
    std::optional<Clock::time_point> end_of_wait(std::optional<Clock::time_point> until) const {
        if (!deadline)
            return until;
        return until ? std::min(*until, *deadline) : *deadline;
    }
};

Result<std::shared_ptr<LineWriter>> LineWriter::start(int descriptor) {
    auto shared = std::make_shared<Shared>();
    shared->descriptor = descriptor;
    auto started = start_thread([shared] { shared->write_loop(); });
    if (!started)
        return failure(started.error());
    started->detach();
    return std::shared_ptr<LineWriter>(new LineWriter(std::move(shared)));
}

void LineWriter::line(std::string text) {
    text += '\n';
    Shared& shared = *m_shared;
    std::unique_lock lock(shared.mutex);
    // A line longer than the bound still goes once the rest is written.
    auto room = [&] { return shared.unwritten < k_unwritten_bytes; };
    for (;;) {
        if (room())
            break;
        if (!shared.deadline) {
            shared.changed.wait(lock);
            continue;
        }
        if (Clock::now() >= *shared.deadline)
            return; // the reader did not take it in time
        shared.changed.wait_until(lock, *shared.deadline);
    }
    shared.unwritten += text.size();
    shared.lines.push_back(std::move(text));
    shared.changed.notify_all();
}

void LineWriter::stop_after(Clock::time_point deadline) {
    std::lock_guard lock(m_shared->mutex);
    if (!m_shared->deadline || deadline < *m_shared->deadline)
        m_shared->deadline = deadline;
    m_shared->changed.notify_all();
}

bool LineWriter::flush(std::optional<Clock::time_point> until) {
    Shared& shared = *m_shared;
    std::unique_lock lock(shared.mutex);
    for (;;) {
        if (shared.unwritten == 0)
            return true;
        auto end = shared.end_of_wait(until);
        if (!end) {
            shared.changed.wait(lock);
            continue;
        }
        if (Clock::now() >= *end)
            return false;
        shared.changed.wait_until(lock, *end);
    }
}

bool LineWriter::hold_between_lines(Clock::time_point until) {
    // Never given back: the process ends.
    return m_shared->line_mutex.try_lock_until(until);
}

} // namespace quillora

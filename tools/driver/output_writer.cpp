#include "tools/driver/output_writer.hpp"

#include "platform/runtime/thread_start.hpp"

#include <cerrno>
#include <unistd.h>

namespace quillora {

namespace {

// How much may wait unwritten before line() waits for the client.
constexpr std::size_t k_unwritten_bytes = std::size_t(4) << 20;

// Writes all of `text`; false when the descriptor refuses (the client has gone).
bool write_all(int descriptor, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t count = ::write(descriptor, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        written += static_cast<std::size_t>(count);
    }
    return true;
}

} // namespace

struct OutputWriter::Shared {
    int descriptor;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
    std::size_t unwritten = 0; // bytes queued or being written
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool threaded = false;
    bool gone = false; // the client closed its end: lines are dropped

    void write_loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return !lines.empty(); });
            std::string text = std::move(lines.front());
            lines.pop_front();
            lock.unlock();
            bool written = !gone && write_all(descriptor, text);
            lock.lock();
            gone = gone || !written;
            unwritten -= text.size();
            changed.notify_all();
        }
    }
};

OutputWriter::OutputWriter(int descriptor) : m_shared(std::make_shared<Shared>()) {
    m_shared->descriptor = descriptor;
    auto started = start_thread([shared = m_shared] { shared->write_loop(); });
    if (started) {
        m_shared->threaded = true;
        started->detach();
    }
}

void OutputWriter::line(std::string text) {
    text += '\n';
    Shared& shared = *m_shared;
    std::unique_lock lock(shared.mutex);
    if (!shared.threaded) {
        // No writer thread: the caller writes, under the lock that keeps lines whole.
        shared.gone = shared.gone || !write_all(shared.descriptor, text);
        return;
    }
    // A line longer than the bound still goes once the rest is written.
    auto room = [&] { return shared.unwritten < k_unwritten_bytes; };
    if (shared.deadline) {
        if (!shared.changed.wait_until(lock, *shared.deadline, room))
            return; // the client did not take it in time
    } else {
        shared.changed.wait(lock, [&] { return room() || shared.deadline.has_value(); });
        if (shared.deadline && !shared.changed.wait_until(lock, *shared.deadline, room))
            return;
    }
    shared.unwritten += text.size();
    shared.lines.push_back(std::move(text));
    shared.changed.notify_all();
}

void OutputWriter::stop_after(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->deadline = deadline;
    m_shared->changed.notify_all();
}

bool OutputWriter::flush(std::optional<std::chrono::steady_clock::time_point> until) {
    Shared& shared = *m_shared;
    std::unique_lock lock(shared.mutex);
    auto written = [&] { return shared.unwritten == 0; };
    if (!until) {
        shared.changed.wait(lock, written);
        return true;
    }
    return shared.changed.wait_until(lock, *until, written);
}

} // namespace quillora

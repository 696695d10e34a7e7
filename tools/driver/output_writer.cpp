#include "tools/driver/output_writer.hpp"

#include "platform/runtime/thread_start.hpp"

#include <cerrno>
#include <unistd.h>

namespace quillora {

namespace {

// How much may wait unwritten before line() waits for the client.
constexpr std::size_t k_unwritten_bytes = std::size_t(4) << 20;

// Writes all of `text`; false when the descriptor refuses (the client has gone).
bool write_all(int descriptor, std::string_view text) {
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

// Writes the text of `line`, short pieces gathered into writes of up to a bounded size.
bool write_line(int descriptor, const JsonPieces& line) {
    constexpr std::size_t k_gathered = std::size_t(64) << 10;
    std::string gathered;
    bool written = write_json_pieces(line, [&](std::string_view text) {
        if (gathered.size() + text.size() <= k_gathered) {
            gathered.append(text);
            return true;
        }
        bool ok = write_all(descriptor, gathered) && write_all(descriptor, text);
        gathered.clear();
        return ok;
    });
    return written && write_all(descriptor, gathered);
}

} // namespace

struct OutputWriter::Shared {
    int descriptor;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<JsonPieces> lines;
    std::size_t unwritten = 0; // bytes queued or being written
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool threaded = false;
    bool gone = false; // the client closed its end: lines are dropped

    void write_loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return !lines.empty(); });
            JsonPieces text = std::move(lines.front());
            lines.pop_front();
            lock.unlock();
            bool written = !gone && write_line(descriptor, text);
            std::size_t size = json_pieces_size(text);
            text = {};
            lock.lock();
            gone = gone || !written;
            unwritten -= size;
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
    JsonPieces pieces;
    pieces.emplace_back(std::move(text));
    line(std::move(pieces));
}

void OutputWriter::line(JsonPieces text) {
    text.emplace_back(std::string("\n"));
    Shared& shared = *m_shared;
    std::unique_lock lock(shared.mutex);
    if (!shared.threaded) {
        // No writer thread: the caller writes, under the lock that keeps lines whole.
        shared.gone = shared.gone || !write_line(shared.descriptor, text);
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
    shared.unwritten += json_pieces_size(text);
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

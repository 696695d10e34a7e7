#include "platform/runtime/line_writer.hpp"

#include "platform/runtime/descriptor_writes.hpp"
#include "platform/runtime/free_memory.hpp"
#include "platform/runtime/idle_release.hpp"
#include "platform/runtime/memory_account.hpp"
#include "platform/runtime/thread_start.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace quillora {

namespace {

// How much may wait unwritten before line() waits for the reader.
constexpr std::size_t k_unwritten_bytes = std::size_t(4) << 20;

using Clock = std::chrono::steady_clock;

// After a line this long, or once no line waits, free memory the allocator keeps past this is
// handed back to the system.
constexpr std::size_t k_large_line_bytes = std::size_t(16) << 20;
constexpr std::size_t k_kept_free_bytes = std::size_t(32) << 20;
constexpr std::chrono::milliseconds k_idle_look_gap{10};

// A line after a stop goes in one write of a pipe's size at most; one longer is dropped without
// its text being made.
constexpr std::size_t k_whole_line_bytes = std::size_t(1) << 20;

// Writes the text of `line`, short pieces gathered into writes of a bounded size.
LineWrite write_pieces(int descriptor, const JsonPieces& line) {
    constexpr std::size_t k_gathered = std::size_t(64) << 10;
    std::string gathered;
    LineWrite result = LineWrite::Written;
    auto send = [&](std::string_view text) {
        result = write_line(descriptor, text);
        return result == LineWrite::Written;
    };
    bool written = write_json_pieces(line, [&](std::string_view text) {
        if (gathered.size() + text.size() <= k_gathered) {
            gathered.append(text);
            return true;
        }
        bool ok = send(gathered) && send(text);
        gathered.clear();
        return ok;
    });
    if (!written)
        return result;
    return gathered.empty() ? LineWrite::Written : write_line(descriptor, gathered);
}

// Writes `line` whole or not at all by `deadline` (see write_line_whole_by).
LineWrite write_pieces_whole_by(int descriptor, const JsonPieces& line,
                                Clock::time_point deadline) {
    if (line.size() == 1)
        if (const auto* text = std::get_if<std::string>(&line.front()))
            return write_line_whole_by(descriptor, *text, deadline);
    if (json_pieces_size(line) > k_whole_line_bytes)
        return LineWrite::Dropped;
    return write_line_whole_by(descriptor, join_json_pieces(line), deadline);
}

} // namespace

struct LineWriter::Shared {
    int descriptor = -1;
    std::mutex mutex;
    std::condition_variable changed;
    // Each line with the charge of its texts in the process's memory account (its bytes are
    // counted by whoever made them, who keeps that charge in the line).
    struct Queued {
        JsonPieces text;
        MemoryAccount::Charge charge;
    };
    std::deque<Queued> lines;
    std::size_t unwritten = 0; // bytes queued or being written
    std::optional<Clock::time_point> deadline;
    bool gone = false; // the reader closed its end: lines are dropped
    bool cut = false;  // a line was dropped for want of time after a stop
    // Held while a line is being written; taken for good by hold_between_lines().
    std::timed_mutex line_mutex;

    void write_loop() {
        // When the free memory is looked at next on going idle: a stream of short answers looks
        // once in a while, not after each.
        Clock::time_point next_look = Clock::now();
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return !lines.empty(); });
            JsonPieces text = std::move(lines.front().text);
            MemoryAccount::Charge charge = std::move(lines.front().charge);
            lines.pop_front();
            bool skip = gone;
            std::optional<Clock::time_point> stop = deadline;
            lock.unlock();
            LineWrite written = LineWrite::Dropped;
            {
                std::lock_guard line(line_mutex);
                if (!skip)
                    written = stop ? write_pieces_whole_by(descriptor, text, *stop)
                                   : write_pieces(descriptor, text);
            }
            std::size_t size = json_pieces_size(text);
            text = {};
            charge.release();
            // Nothing more to write: what the answers written and the work behind them freed
            // goes back to the system when it is much, once no command runs (a command still
            // running would fault the pages in again).
            if (size >= k_large_line_bytes || (idle_after(lock) && Clock::now() >= next_look)) {
                release_free_memory_when_idle(k_kept_free_bytes);
                next_look = Clock::now() + k_idle_look_gap;
            }
            lock.lock();
            gone = gone || written == LineWrite::Refused;
            cut = cut || (!skip && written == LineWrite::Dropped);
            unwritten -= size;
            changed.notify_all();
        }
    }

    // Whether no line waits now (takes the lock for the look; given back unlocked).
    bool idle_after(std::unique_lock<std::mutex>& lock) {
        lock.lock();
        bool idle = lines.empty();
        lock.unlock();
        return idle;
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
    JsonPieces pieces;
    pieces.emplace_back(std::move(text));
    queue(std::move(pieces));
}

void LineWriter::line(JsonPieces pieces) {
    pieces.emplace_back(std::string("\n"));
    queue(std::move(pieces));
}

void LineWriter::queue(JsonPieces text) {
    Shared& shared = *m_shared;
    // Counted from now: a line that waits for the reader below holds its text meanwhile.
    std::size_t texts = 0;
    for (const auto& piece : text)
        if (const auto* part = std::get_if<std::string>(&piece))
            texts += part->capacity();
    auto charge = MemoryAccount::process().count(texts, MemoryAccount::Kind::Answer);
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
        if (Clock::now() >= *shared.deadline) {
            shared.cut = true;
            return; // the reader did not take it in time
        }
        shared.changed.wait_until(lock, *shared.deadline);
    }
    shared.unwritten += json_pieces_size(text);
    shared.lines.push_back({std::move(text), std::move(charge)});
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
            return !shared.cut; // a line cut by the deadline was not written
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

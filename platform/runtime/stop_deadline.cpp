#include "platform/runtime/stop_deadline.hpp"

#include "platform/runtime/line_writer.hpp"
#include "platform/runtime/thread_start.hpp"

#include <condition_variable>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace quillora {

namespace {

using Clock = std::chrono::steady_clock;

// How long the end of the process waits for a line being written.
constexpr std::chrono::milliseconds k_line_end{200};
// When the watchdog starts ending the process: early enough that the wait for a line ends by the
// deadline, with room for the exit itself.
constexpr std::chrono::milliseconds k_watchdog_wakes =
    k_stop_deadline - k_line_end - std::chrono::milliseconds(50);

struct Deadline {
    std::mutex mutex;
    std::condition_variable stopped;
    std::optional<Clock::time_point> stop_at;
    std::vector<std::shared_ptr<LineWriter>> writers;
};

// Never destroyed: the watchdog and late threads use it until the process ends.
Deadline& deadline() {
    static auto* shared = new Deadline();
    return *shared;
}

[[noreturn]] void watch() {
    Deadline& shared = deadline();
    std::unique_lock lock(shared.mutex);
    shared.stopped.wait(lock, [&] { return shared.stop_at.has_value(); });
    auto wake = *shared.stop_at + k_watchdog_wakes;
    lock.unlock();
    std::this_thread::sleep_until(wake);
    end_process(0);
}

} // namespace

Status start_stop_watchdog() {
    auto started = start_thread([] { watch(); });
    if (!started)
        return failure(started.error());
    started->detach();
    return {};
}

void keep_lines_whole(std::shared_ptr<LineWriter> writer) {
    Deadline& shared = deadline();
    std::lock_guard lock(shared.mutex);
    if (shared.stop_at)
        writer->stop_after(*shared.stop_at + k_watchdog_wakes);
    shared.writers.push_back(std::move(writer));
}

void begin_stop_deadline() {
    Deadline& shared = deadline();
    std::lock_guard lock(shared.mutex);
    if (shared.stop_at)
        return;
    shared.stop_at = Clock::now();
    // Nothing waits for a reader past the moment the process starts to end.
    for (const auto& writer : shared.writers)
        writer->stop_after(*shared.stop_at + k_watchdog_wakes);
    shared.stopped.notify_all();
}

std::optional<Clock::time_point> stop_deadline() {
    std::lock_guard lock(deadline().mutex);
    if (!deadline().stop_at)
        return std::nullopt;
    return *deadline().stop_at + k_stop_deadline;
}

void end_process(int status) {
    std::vector<std::shared_ptr<LineWriter>> writers;
    {
        std::lock_guard lock(deadline().mutex);
        writers = deadline().writers;
    }
    auto until = Clock::now() + k_line_end;
    for (const auto& writer : writers)
        (void)writer->hold_between_lines(until);
    ::_exit(status);
}

} // namespace quillora

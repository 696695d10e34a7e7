/*
 * Starts threads and turns a refused start into a failure text instead of an exception. Before
 * each start, start_thread asks a process-wide seam whether to refuse it; the two setter functions
 * arm that seam through shared atomics. task_failure later uses the failure's prefix to tell a
 * thread that never started from work that threw.
 */
#include "platform/runtime/thread_start.hpp"

#include "platform/fs/guarded_opens.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>

namespace quillora {

namespace {

std::atomic<std::size_t> g_fail_every{0};
std::atomic<std::size_t> g_fail_at{0};
std::atomic<std::size_t> g_starts{0};

// Whether the seam refuses this start.
bool seam_refuses() {
    std::size_t every = g_fail_every.load();
    std::size_t at = g_fail_at.load();
    if (every == 0 && at == 0)
        return false;
    // Starts are counted only while a mode is armed. With `every` 3, starts 1 and 2 pass and 3 is
    // refused; with `at` 2, only the second is.
    std::size_t start = g_starts.fetch_add(1) + 1;
    return every != 0 ? start % every == 0 : start == at;
}

} // namespace

Result<std::thread> start_thread(std::move_only_function<void()> body) {
    try {
        if (seam_refuses())
            throw std::system_error(std::error_code(EAGAIN, std::generic_category()));
        // Every thread of the program's own serves commands: its opens are judged on the
        // descriptor (guarded_opens.hpp).
        return std::thread([body = std::move(body)]() mutable {
            // Declared before the body runs, so it outlives everything the body does on this
            // thread.
            GuardedOpens guarded;
            body();
        });
    } catch (const std::system_error& error) {
        return failure(std::string(k_thread_start_failed) + error.what());
    }
}

void fail_thread_starts(std::size_t every_nth) {
    // Back to 0 so that the next start counts as number 1 of the new mode.
    g_starts = 0;
    g_fail_at = 0;
    g_fail_every = every_nth;
}

void fail_thread_start_at(std::size_t nth) {
    g_starts = 0;
    g_fail_every = 0;
    g_fail_at = nth;
}

std::string task_failure(std::string_view what, const std::string& text) {
    if (text.starts_with(k_thread_start_failed))
        return text;
    return std::string(what) + " task panicked: " + text;
}

} // namespace quillora

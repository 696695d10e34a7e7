#include "platform/runtime/thread_start.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>

namespace quillora {

namespace {

std::atomic<std::size_t> g_fail_every{0};
std::atomic<std::size_t> g_starts{0};

// Whether the seam refuses this start.
bool seam_refuses() {
    std::size_t every = g_fail_every.load();
    if (every == 0)
        return false;
    return (g_starts.fetch_add(1) + 1) % every == 0;
}

} // namespace

Result<std::thread> start_thread(std::move_only_function<void()> body) {
    try {
        if (seam_refuses())
            throw std::system_error(std::error_code(EAGAIN, std::generic_category()));
        return std::thread(std::move(body));
    } catch (const std::system_error& error) {
        return failure(std::string("Failed to start a thread: ") + error.what());
    }
}

void fail_thread_starts(std::size_t every_nth) {
    g_starts = 0;
    g_fail_every = every_nth;
}

} // namespace quillora

#include "platform/runtime/descriptor_writes.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quillora {

namespace {

using Clock = std::chrono::steady_clock;

// What a pipe holds in one of its pages.
constexpr std::size_t k_pipe_page = 4096;
// The largest pipe an unprivileged process may make by default.
constexpr std::size_t k_largest_pipe = std::size_t(1) << 20;
// How often a writer waiting for room in a pipe looks again.
constexpr std::chrono::milliseconds k_room_poll{2};

// Waits until `descriptor` takes output or `deadline` passes; false when it passed.
bool wait_writable(int descriptor, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd watched{descriptor, POLLOUT, 0};
        int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// Writes all of `text`; with a deadline, a descriptor that does not take output (it was made
// non-blocking) is waited for until then.
LineWrite write_all(int descriptor, std::string_view text,
                    std::optional<Clock::time_point> deadline) {
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t count = ::write(descriptor, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (deadline ? wait_writable(descriptor, *deadline)
                         : wait_writable(descriptor, Clock::now() + std::chrono::hours(24)))
                continue;
            // Cut here only when the reader took nothing for the whole wait.
            return written == 0 ? LineWrite::Dropped : LineWrite::Refused;
        }
        if (count <= 0)
            return LineWrite::Refused;
        written += static_cast<std::size_t>(count);
    }
    return LineWrite::Written;
}

// Whether the pipe `descriptor` holds nothing unread.
bool pipe_empty(int descriptor) {
    int queued = 0;
    return ::ioctl(descriptor, FIONREAD, &queued) == 0 && queued == 0;
}

} // namespace

LineWrite write_line(int descriptor, std::string_view text) {
    return write_all(descriptor, text, std::nullopt);
}

LineWrite write_line_whole_by(int descriptor, std::string_view text, Clock::time_point deadline) {
    struct stat about {};
    if (::fstat(descriptor, &about) != 0)
        return LineWrite::Refused;
    if (!S_ISFIFO(about.st_mode)) {
        if (!wait_writable(descriptor, deadline))
            return LineWrite::Dropped;
        return write_all(descriptor, text, deadline);
    }
    // A write of at most a page needs at most one free page of the pipe, which is what makes it
    // writable: the write then takes it whole without waiting.
    if (text.size() <= k_pipe_page) {
        if (!wait_writable(descriptor, deadline))
            return LineWrite::Dropped;
        return write_all(descriptor, text, deadline);
    }
    // A longer one goes once the pipe is empty and can hold all of it.
    int capacity = ::fcntl(descriptor, F_GETPIPE_SZ);
    if (capacity < 0)
        return LineWrite::Refused;
    if (text.size() > static_cast<std::size_t>(capacity) && text.size() <= k_largest_pipe) {
        int grown = ::fcntl(descriptor, F_SETPIPE_SZ, static_cast<int>(text.size()));
        if (grown > 0)
            capacity = grown;
    }
    if (text.size() > static_cast<std::size_t>(capacity))
        return LineWrite::Dropped; // the pipe could never take it at once
    while (!pipe_empty(descriptor)) {
        if (Clock::now() >= deadline)
            return LineWrite::Dropped;
        std::this_thread::sleep_for(k_room_poll);
    }
    return write_all(descriptor, text, deadline);
}

} // namespace quillora

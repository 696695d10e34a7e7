// The input reader's look at what waits in its input behind a line that waits for room: a
// shutdown line there ends the wait (tools/driver/input_lines.hpp).

#include "tools/driver/input_lines.hpp"
#include "tools/driver/shutdown_line.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quillora {

namespace {

// How much of what waits in the input a look for a shutdown line takes in (a pipe holds 64 KiB
// unless its writer made it larger), and the longest line it reads as one.
constexpr std::size_t k_look_ahead_bytes = std::size_t(1) << 20;
constexpr std::size_t k_longest_shutdown_line = 4096;

ssize_t read_look_copy(int descriptor, char* into, std::size_t size) {
    ssize_t count;
    do
        count = ::read(descriptor, into, size);
    while (count < 0 && errno == EINTR);
    return count;
}

} // namespace

bool InputLines::shutdown_follows(LineRead line, std::optional<std::size_t>& looked) {
    int waiting = 0;
    if (::ioctl(m_descriptor, FIONREAD, &waiting) != 0 || waiting < 0)
        return false; // nothing to look at: the wait ends as ever
    auto pending = static_cast<std::size_t>(waiting);
    if (looked && *looked == pending)
        return false;
    looked = pending;
    // What follows a whole line in the buffer comes first, then the input; a line in part ends
    // somewhere in the input.
    std::string ahead;
    try {
        if (line == LineRead::Whole)
            ahead.assign(m_buffer, 0, std::min(m_buffer.size(), k_look_ahead_bytes));
        look_ahead(ahead, pending);
    } catch (const std::bad_alloc&) {
        return false;
    }
    auto counted = MemoryAccount::process().count(ahead.capacity(), MemoryAccount::Kind::Value);
    std::size_t at = 0;
    if (line == LineRead::InPart) {
        auto end = ahead.find('\n');
        if (end == std::string::npos)
            return false;
        at = end + 1;
    }
    for (auto end = ahead.find('\n', at); end != std::string::npos; end = ahead.find('\n', at)) {
        std::string_view next(ahead.data() + at, end - at);
        if (next.ends_with('\r'))
            next.remove_suffix(1);
        if (next.size() <= k_longest_shutdown_line && is_shutdown_line(next))
            return true;
        at = end + 1;
    }
    return false;
}

void InputLines::look_ahead(std::string& into, std::size_t pending) {
    if (into.size() >= k_look_ahead_bytes || pending == 0)
        return;
    std::size_t wanted = std::min(pending, k_look_ahead_bytes - into.size());
    struct stat info {};
    if (::fstat(m_descriptor, &info) != 0)
        return;
    std::size_t had = into.size();
    if (S_ISSOCK(info.st_mode)) {
        into.resize(had + wanted);
        ssize_t count = ::recv(m_descriptor, into.data() + had, wanted, MSG_PEEK | MSG_DONTWAIT);
        into.resize(had + static_cast<std::size_t>(count > 0 ? count : 0));
        return;
    }
    if (S_ISREG(info.st_mode)) {
        // A file is read where the reader stands, which stays where it was.
        off_t at = ::lseek(m_descriptor, 0, SEEK_CUR);
        if (at < 0)
            return;
        into.resize(had + wanted);
        ssize_t count = ::pread(m_descriptor, into.data() + had, wanted, at);
        into.resize(had + static_cast<std::size_t>(count > 0 ? count : 0));
        return;
    }
    if (!S_ISFIFO(info.st_mode))
        return;
    // A pipe is looked at through a copy of its bytes in a pipe of our own (tee), as large as
    // it, which is emptied at once.
    if (m_look_read < 0) {
        int look[2];
        if (::pipe2(look, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        m_look_read = look[0];
        m_look_write = look[1];
        if (int size = ::fcntl(m_descriptor, F_GETPIPE_SZ); size > 0)
            (void)::fcntl(m_look_write, F_SETPIPE_SZ, size);
    }
    ssize_t copied = ::tee(m_descriptor, m_look_write, wanted, SPLICE_F_NONBLOCK);
    if (copied <= 0)
        return;
    into.resize(had + static_cast<std::size_t>(copied));
    std::size_t taken = 0;
    while (taken < static_cast<std::size_t>(copied)) {
        ssize_t count = read_look_copy(m_look_read, into.data() + had + taken,
                                       static_cast<std::size_t>(copied) - taken);
        if (count <= 0)
            break;
        taken += static_cast<std::size_t>(count);
    }
    into.resize(had + taken);
    if (taken < static_cast<std::size_t>(copied)) {
        // What is left would come before the next look's bytes: that pipe goes.
        ::close(std::exchange(m_look_read, -1));
        ::close(std::exchange(m_look_write, -1));
    }
}

} // namespace quillora

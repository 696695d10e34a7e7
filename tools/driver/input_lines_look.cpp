// The input reader's look at what waits in its input behind a line that waits for room: a
// shutdown line there ends the wait (tools/driver/input_lines.hpp).

#include "tools/driver/input_lines.hpp"
#include "tools/driver/shutdown_line.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quillora {

namespace {

// How much of what waits in the input a look for a shutdown line holds at once: a file and a pipe
// are looked at a piece at a time, however much waits there; a socket, which can only be looked
// at from its start, up to this much.
constexpr std::size_t k_look_piece_bytes = std::size_t(1) << 20;
// The longest line a look reads as one.
constexpr std::size_t k_longest_shutdown_line = 4096;

ssize_t read_look_copy(int descriptor, char* into, std::size_t size) {
    ssize_t count;
    do
        count = ::read(descriptor, into, size);
    while (count < 0 && errno == EINTR);
    return count;
}

} // namespace

void InputLines::ShutdownScan::feed(std::string_view piece) {
    while (!found && !piece.empty()) {
        auto end = piece.find('\n');
        if (end == std::string_view::npos) {
            if (!skipping)
                carry(piece);
            return;
        }
        if (skipping) {
            skipping = false;
        } else {
            std::string_view line = piece.substr(0, end);
            if (!carried.empty() || carried_too_long) {
                carry(line);
                line = carried_too_long ? std::string_view() : std::string_view(carried);
            }
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            found =
                !line.empty() && line.size() <= k_longest_shutdown_line && is_shutdown_line(line);
            carried.clear();
            carried_too_long = false;
        }
        piece.remove_prefix(end + 1);
    }
}

void InputLines::ShutdownScan::carry(std::string_view part) {
    if (carried_too_long)
        return;
    if (carried.size() + part.size() > k_longest_shutdown_line + 1) {
        std::string().swap(carried);
        carried_too_long = true;
        return;
    }
    carried.append(part);
}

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
    ShutdownScan scan;
    scan.skipping = line == LineRead::InPart;
    try {
        if (line == LineRead::Whole)
            scan.feed(m_buffer);
        if (!scan.found)
            look_ahead(scan, pending);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return scan.found;
}

void InputLines::look_ahead(ShutdownScan& scan, std::size_t pending) {
    if (pending == 0)
        return;
    struct stat info {};
    if (::fstat(m_descriptor, &info) != 0)
        return;
    const bool socket = S_ISSOCK(info.st_mode);
    if (!socket && !S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode))
        return;
    // One piece at a time, counted while it is held.
    std::string piece(std::min(pending, k_look_piece_bytes), '\0');
    auto counted = MemoryAccount::process().count(piece.capacity(), MemoryAccount::Kind::Value);
    if (socket) {
        ssize_t count = ::recv(m_descriptor, piece.data(), piece.size(), MSG_PEEK | MSG_DONTWAIT);
        if (count > 0)
            scan.feed(std::string_view(piece.data(), static_cast<std::size_t>(count)));
        return;
    }
    if (S_ISREG(info.st_mode)) {
        // A file is read from where the reader stands, which stays where it was.
        off_t at = ::lseek(m_descriptor, 0, SEEK_CUR);
        if (at < 0)
            return;
        for (std::size_t left = pending; left > 0 && !scan.found;) {
            ssize_t count = ::pread(m_descriptor, piece.data(), std::min(left, piece.size()), at);
            if (count <= 0)
                return;
            scan.feed(std::string_view(piece.data(), static_cast<std::size_t>(count)));
            at += count;
            left -= static_cast<std::size_t>(count);
        }
        return;
    }
    // A pipe is looked at through a copy of its bytes in a pipe of our own (tee), as large as
    // it, which is emptied at once, a piece at a time.
    if (m_look_read < 0) {
        int look[2];
        if (::pipe2(look, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        m_look_read = look[0];
        m_look_write = look[1];
        if (int size = ::fcntl(m_descriptor, F_GETPIPE_SZ); size > 0)
            (void)::fcntl(m_look_write, F_SETPIPE_SZ, size);
    }
    ssize_t copied = ::tee(m_descriptor, m_look_write, pending, SPLICE_F_NONBLOCK);
    if (copied <= 0)
        return;
    std::size_t taken = 0;
    while (taken < static_cast<std::size_t>(copied)) {
        ssize_t count =
            read_look_copy(m_look_read, piece.data(),
                           std::min(piece.size(), static_cast<std::size_t>(copied) - taken));
        if (count <= 0)
            break;
        taken += static_cast<std::size_t>(count);
        // Once a shutdown line is found the rest is still taken out: the copy must be empty for
        // the next look.
        scan.feed(std::string_view(piece.data(), static_cast<std::size_t>(count)));
    }
    if (taken < static_cast<std::size_t>(copied)) {
        // What is left would come before the next look's bytes: that pipe goes.
        ::close(std::exchange(m_look_read, -1));
        ::close(std::exchange(m_look_write, -1));
    }
}

} // namespace quillora

#include "platform/process/piped_child.hpp"

#include "platform/fs/os_error.hpp"
#include "platform/process/spawn_linux.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora {

namespace {

// The most a line reader holds of one line: the line and its "\r\n".
std::size_t max_line_room(std::size_t max_line) {
    return max_line > SIZE_MAX - 2 ? SIZE_MAX : max_line + 2;
}

} // namespace

PipeReader::~PipeReader() {
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<std::size_t> PipeReader::read_some(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t count = ::read(m_fd, buffer, size);
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (errno != EINTR)
            return failure(os_error_text(errno));
    }
}

LineReader::LineReader(std::unique_ptr<PipeReader> pipe, std::size_t buffer_size,
                       std::size_t max_line)
    : m_pipe(std::move(pipe)), m_max_line(max_line),
      m_buffer(std::max<std::size_t>(1, std::min(buffer_size, max_line_room(max_line))), '\0'),
      m_initial(m_buffer.size()) {}

bool LineReader::takes_buffer(std::size_t next) const {
    // A line whose reading grew the buffer filled at least the half it had before.
    return m_start == 0 && m_buffer.size() > m_initial && 2 * next >= m_buffer.size();
}

std::string LineReader::hand_over_line(std::size_t length, std::size_t next) {
    // The grown buffer itself becomes the line rather than a copy of it, so that it is never held
    // twice; what was read past the line starts a buffer of its own.
    std::size_t rest = m_end - next;
    std::string following(std::max(m_initial, rest), '\0');
    std::memcpy(following.data(), m_buffer.data() + next, rest);
    std::string line = std::move(m_buffer);
    line.resize(length);
    m_buffer = std::move(following);
    m_start = m_scanned = 0;
    m_end = rest;
    return line;
}

std::string LineReader::copy_line(std::size_t length, std::size_t next) {
    std::string line = m_buffer.substr(m_start, length);
    m_start = m_scanned = next;
    if (m_start == m_end && m_buffer.size() > m_initial) {
        // Nothing is pending: what a long line took goes back now, not at the next read.
        std::string(m_initial, '\0').swap(m_buffer);
        m_start = m_end = m_scanned = 0;
    }
    return line;
}

Result<std::optional<std::string>> LineReader::next_line() {
    auto too_long = [&] {
        return failure("line longer than " + std::to_string(m_max_line) + " bytes");
    };
    for (;;) {
        auto found = std::string_view(m_buffer).substr(0, m_end).find('\n', m_scanned);
        if (found != std::string_view::npos) {
            std::size_t stop = found;
            if (stop > m_start && m_buffer[stop - 1] == '\r')
                --stop;
            if (stop - m_start > m_max_line)
                return too_long();
            if (takes_buffer(found + 1))
                return std::optional<std::string>(hand_over_line(stop, found + 1));
            return std::optional<std::string>(copy_line(stop - m_start, found + 1));
        }
        m_scanned = m_end;
        // Without its line feed yet, a line may still shed a carriage return at its end; past
        // that no line ending can make it short enough any more.
        if (std::size_t partial = m_end - m_start; partial > m_max_line) {
            bool may_shed_return =
                !m_at_end && partial - 1 == m_max_line && m_buffer[m_end - 1] == '\r';
            if (!may_shed_return)
                return too_long();
        }
        if (m_at_end) {
            if (m_start == m_end)
                return std::optional<std::string>();
            if (takes_buffer(m_end))
                return std::optional<std::string>(hand_over_line(m_end, m_end));
            return std::optional<std::string>(copy_line(m_end - m_start, m_end));
        }
        // Make room: move the partial line to the front, grow only for a line longer than the
        // buffer.
        if (m_start == m_end && m_buffer.size() > m_initial) {
            // Nothing is pending: what a long line took goes back.
            std::string(m_initial, '\0').swap(m_buffer);
            m_start = m_end = m_scanned = 0;
        }
        if (m_start > 0) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_start, m_end - m_start);
            m_end -= m_start;
            m_scanned -= m_start;
            m_start = 0;
        }
        if (m_end == m_buffer.size()) {
            std::size_t grown = std::min(m_buffer.size() * 2, max_line_room(m_max_line));
            if (m_room && grown > m_buffer.size() && !m_room(grown - m_buffer.size()))
                return failure(std::string(k_no_room) + std::to_string(grown) + " bytes");
            m_buffer.resize(grown);
        }
        auto count = m_pipe->read_some(m_buffer.data() + m_end, m_buffer.size() - m_end);
        if (!count)
            return failure(count.error());
        if (*count == 0)
            m_at_end = true;
        m_end += *count;
    }
}

PipeWriter::~PipeWriter() {
    close();
}

void PipeWriter::close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

PipeWriter::Outcome
PipeWriter::write_all(std::string_view bytes,
                      std::optional<std::chrono::steady_clock::time_point> deadline,
                      const WatchReceiver<bool>* cancel) {
    using End = Outcome::End;
    Outcome outcome;
    if (m_fd < 0) {
        outcome.end = End::Failed;
        outcome.error = os_error_text(EBADF);
        return outcome;
    }
    detail::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) {
        outcome.end = End::Failed;
        outcome.error = os_error_text(errno);
        return outcome;
    }
    auto listener = detail::wake_on_change(cancel, wake.get());
    while (outcome.written < bytes.size()) {
        pollfd fds[2] = {pollfd{m_fd, POLLOUT, 0}, pollfd{wake.get(), POLLIN, 0}};
        int ready = ::poll(fds, 2, detail::poll_timeout_ms(deadline));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            outcome.end = End::Failed;
            outcome.error = os_error_text(errno);
            return outcome;
        }
        if (fds[1].revents != 0) {
            outcome.end = End::Cancelled;
            return outcome;
        }
        if (ready == 0) {
            outcome.end = End::TimedOut;
            return outcome;
        }
        // Our end is non-blocking (the child's end is a separate open file and stays blocking):
        // the write takes what fits.
        ssize_t count =
            ::write(m_fd, bytes.data() + outcome.written, bytes.size() - outcome.written);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            outcome.end = End::Failed;
            outcome.error = os_error_text(errno);
            return outcome;
        }
        if (count == 0) {
            outcome.end = End::Failed;
            outcome.error = os_error_text(EPIPE);
            return outcome;
        }
        outcome.written += static_cast<std::size_t>(count);
    }
    return outcome;
}

Result<std::unique_ptr<PipedChild>> PipedChild::start(const ChildSpec& spec) {
    auto in = TRY(detail::make_pipe());
    auto out = TRY(detail::make_pipe());
    auto err = TRY(detail::make_pipe());
    auto pid = TRY(detail::spawn_child(spec, in.read.get(), out.write.get(), err.write.get()));
    return std::unique_ptr<PipedChild>(
        new PipedChild(pid, in.write.release(), out.read.release(), err.read.release()));
}

PipedChild::~PipedChild() {
    (void)kill_and_wait();
    for (int fd : {m_stdin, m_stdout, m_stderr})
        if (fd >= 0)
            ::close(fd);
}

std::unique_ptr<PipeReader> PipedChild::take_stdout() {
    if (m_stdout < 0)
        return nullptr;
    return std::unique_ptr<PipeReader>(new PipeReader(std::exchange(m_stdout, -1)));
}

std::unique_ptr<PipeReader> PipedChild::take_stderr() {
    if (m_stderr < 0)
        return nullptr;
    return std::unique_ptr<PipeReader>(new PipeReader(std::exchange(m_stderr, -1)));
}

std::unique_ptr<PipeWriter> PipedChild::take_stdin() {
    if (m_stdin < 0)
        return nullptr;
    int fd = std::exchange(m_stdin, -1);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return std::unique_ptr<PipeWriter>(new PipeWriter(fd));
}

bool PipedChild::wait_exit_until(std::chrono::steady_clock::time_point deadline) {
    if (m_reaped)
        return true;
    detail::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)));
    if (!pidfd.valid())
        return false;
    for (;;) {
        pollfd exit_fd{pidfd.get(), POLLIN, 0};
        int ready = ::poll(&exit_fd, 1, detail::poll_timeout_ms(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

void PipedChild::kill_group() {
    // The child leads its group and stays unreaped until kill_and_wait, so the group id cannot
    // name another group meanwhile.
    if (!m_reaped)
        ::kill(-m_pid, SIGKILL);
}

Status PipedChild::kill_and_wait() {
    if (m_reaped)
        return {};
    if (::kill(-m_pid, SIGKILL) != 0 && errno != ESRCH)
        return failure(os_error_text(errno));
    int status = 0;
    for (;;) {
        if (::waitpid(m_pid, &status, 0) >= 0)
            break;
        if (errno == EINTR)
            continue;
        int error = errno;
        m_reaped = error == ECHILD;
        return failure(os_error_text(error));
    }
    m_reaped = true;
    return {};
}

void ignore_broken_pipe_signal() {
    ::signal(SIGPIPE, SIG_IGN);
}

} // namespace quillora

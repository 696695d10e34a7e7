/*
 * Runs one child to its end with a single poll loop on the calling thread. run_child_with opens
 * the wake-up eventfd and the pipes, spawns the child, then has drain pass each piece read to a
 * sink: run_child's sinks fill two OutputTail buffers, run_child_streaming's are the caller's.
 * StartedChild holds the pid from the spawn on, so an early return still kills the group and
 * reaps. The child's exit is first looked at without reaping and the reap comes last, because a
 * group kill needs the pid still reserved.
 */
#include "platform/process/child_process.hpp"

#include "platform/fs/os_error.hpp"
#include "platform/process/spawn_linux.hpp"
#include "platform/result.hpp"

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

using detail::Fd;
using detail::make_pipe;

// The started child: its process group is killed and the child reaped when released, unless it
// was reaped already.
class StartedChild {
  public:
    explicit StartedChild(pid_t pid) : m_pid(pid) {}
    StartedChild(const StartedChild&) = delete;
    StartedChild& operator=(const StartedChild&) = delete;
    // The kill comes first because waitpid blocks until the child ends: reaping a child that still
    // runs would hang here.
    ~StartedChild() {
        kill_group();
        reap();
    }

    pid_t pid() const { return m_pid; }

    // The child is its group's leader and stays unreaped until `reap`, so its group id cannot
    // name another group meanwhile.
    void kill_group() {
        if (!m_reaped)
            ::kill(-m_pid, SIGKILL);
    }

    void reap() {
        if (m_reaped)
            return;
        int status = 0;
        // Only an interrupted wait is repeated. Any other failure also counts as reaped, so no
        // later kill or wait uses the pid again.
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_reaped = true;
    }

  private:
    pid_t m_pid;
    bool m_reaped = false;
};

ChildRun failed_run(ChildRun::End end, std::string error = {}) {
    ChildRun run;
    run.end = end;
    run.error = std::move(error);
    return run;
}

// Keeps the last `capacity` bytes written to it: a child that prints without end (a looping
// document) costs a bounded amount of memory, and the end of its output, which tells what went
// wrong, is what stays.
class OutputTail {
  public:
    explicit OutputTail(std::size_t capacity) : m_capacity(capacity) {}

    // With a capacity of 8 and "abcdef" kept, appending "ghij" first fills up with "gh", then
    // writes "ij" over "ab" and leaves m_start at 2; take then rotates the buffer to "cdefghij".
    void append(const char* data, std::size_t size) {
        if (size >= m_capacity) {
            m_bytes.assign(data + size - m_capacity, m_capacity);
            m_start = 0;
            return;
        }
        if (m_bytes.size() + size <= m_capacity) {
            m_bytes.append(data, size);
            return;
        }
        if (m_bytes.size() < m_capacity) { // fill up, then go round
            std::size_t room = m_capacity - m_bytes.size();
            m_bytes.append(data, room);
            data += room;
            size -= room;
        }
        while (size > 0) {
            // A copy stops at the end of the buffer and the modulo brings m_start back to 0 for
            // the rest. As size is below the capacity here, two rounds are enough.
            std::size_t piece = std::min(size, m_capacity - m_start);
            std::memcpy(m_bytes.data() + m_start, data, piece);
            m_start = (m_start + piece) % m_capacity;
            data += piece;
            size -= piece;
        }
    }

    // The kept bytes, oldest first.
    std::string take() && {
        // Until the buffer has gone round, m_start is 0 and the rotation changes nothing.
        std::rotate(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_start),
                    m_bytes.end());
        return std::move(m_bytes);
    }

  private:
    std::size_t m_capacity;
    std::string m_bytes;
    std::size_t m_start = 0; // where the oldest byte is, once the buffer is full
};

using PieceSink = std::function<void(std::string_view)>;

// Reads what the pipe holds now. Returns false at its end; a read error is returned as text.
Result<bool> drain(int fd, const PieceSink& into) {
    char buffer[65536];
    // Reading until EAGAIN relies on the descriptor being non-blocking; otherwise read would wait
    // on an empty pipe and the caller would not get back to its poll.
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            // Without a sink the bytes are still read and dropped, since a child writing to a full
            // pipe would block and not reach its exit.
            if (into)
                into(std::string_view(buffer, static_cast<std::size_t>(count)));
            continue;
        }
        if (count == 0)
            return false;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        return failure(os_error_text(errno));
    }
}

ChildStatus status_from(const siginfo_t& info) {
    // si_status is an exit code after CLD_EXITED and a signal number otherwise, so si_code has to
    // be tested too: where SIGXFSZ is 25, a child that calls exit(25) is Exited with value 25, not
    // FileTooLarge.
    if (info.si_code != CLD_EXITED && info.si_status == SIGXFSZ)
        return {ChildStatus::Kind::FileTooLarge, info.si_status};
    if (info.si_code == CLD_EXITED)
        return {ChildStatus::Kind::Exited, info.si_status};
    return {ChildStatus::Kind::Signaled, info.si_status};
}

} // namespace

namespace {

ChildRun run_child_with(const ChildSpec& spec, const PieceSink& on_stdout,
                        const PieceSink& on_stderr,
                        std::optional<std::chrono::steady_clock::time_point> deadline,
                        const WatchReceiver<bool>* cancel) {
    if (cancel && (cancel->current() || cancel->has_changed()))
        return failed_run(ChildRun::End::Cancelled);

    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid())
        return failed_run(ChildRun::End::StartFailed, os_error_text(errno));
    auto out_pipe = make_pipe();
    if (!out_pipe)
        return failed_run(ChildRun::End::StartFailed, out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe)
        return failed_run(ChildRun::End::StartFailed, err_pipe.error());

    auto pid = detail::spawn_child(spec, -1, out_pipe->write.get(), err_pipe->write.get());
    // While this process holds a write end, its pipe never reports its end and the loop below
    // could not finish.
    out_pipe->write.reset();
    err_pipe->write.reset();
    if (!pid)
        return failed_run(ChildRun::End::StartFailed, pid.error());
    StartedChild child(*pid);

    // A pidfd turns readable when the child exits, so one poll covers the exit and the pipes. The
    // pid still names this child even if it has already ended, as nothing has reaped it.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    if (!pidfd.valid())
        return failed_run(ChildRun::End::Failed, os_error_text(errno));
    // Each end of a pipe has its own status flags, so the child's writes stay blocking.
    for (int fd : {out_pipe->read.get(), err_pipe->read.get()})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    // Registered after the start: a change before it is seen by listen's immediate wake-up.
    auto listener = detail::wake_on_change(cancel, wake.get());

    ChildRun run;
    bool exited = false;
    bool out_open = true;
    bool err_open = true;
    // A child can exit with output still in the pipes, or close its streams long before it exits,
    // so neither event alone ends the run.
    while (!exited || out_open || err_open) {
        // The set is rebuilt each round without what has ended: a closed pipe or an exited child's
        // pidfd stays ready, and poll would return at once each time. An index of -1 means not
        // polled.
        pollfd fds[4];
        nfds_t count = 0;
        int out_index = -1, err_index = -1, exit_index = -1;
        if (out_open) {
            out_index = static_cast<int>(count);
            fds[count++] = pollfd{out_pipe->read.get(), POLLIN, 0};
        }
        if (err_open) {
            err_index = static_cast<int>(count);
            fds[count++] = pollfd{err_pipe->read.get(), POLLIN, 0};
        }
        if (!exited) {
            exit_index = static_cast<int>(count);
            fds[count++] = pollfd{pidfd.get(), POLLIN, 0};
        }
        int wake_index = static_cast<int>(count);
        fds[count++] = pollfd{wake.get(), POLLIN, 0};

        int ready = ::poll(fds, count, detail::poll_timeout_ms(deadline));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            run = failed_run(ChildRun::End::Failed, os_error_text(errno));
            break;
        }
        // Tested before the pipes and the exit, so a cancel that arrives in the same round as the
        // child's end wins.
        if (fds[wake_index].revents != 0) {
            run = failed_run(ChildRun::End::Cancelled);
            break;
        }
        // A poll that returns 0 before the deadline has passed just leads to another round.
        if (ready == 0 && deadline && std::chrono::steady_clock::now() >= *deadline) {
            run = failed_run(ChildRun::End::TimedOut);
            break;
        }
        std::string read_error;
        auto take = [&](int index, int fd, const PieceSink& into, bool& open) {
            // Any event counts, not only POLLIN: the end of a pipe can come as POLLHUP alone, and
            // drain must run to see it.
            if (index < 0 || fds[index].revents == 0)
                return;
            auto more = drain(fd, into);
            if (!more)
                read_error = more.error();
            else
                open = *more;
        };
        take(out_index, out_pipe->read.get(), on_stdout, out_open);
        take(err_index, err_pipe->read.get(), on_stderr, err_open);
        if (!read_error.empty()) {
            run = failed_run(ChildRun::End::Failed, read_error);
            break;
        }
        if (exit_index >= 0 && fds[exit_index].revents != 0) {
            // Looked at without reaping: the zombie keeps the group id reserved until the end.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT) != 0) {
                // The pidfd stays readable, so the next round asks again.
                if (errno == EINTR)
                    continue;
                run = failed_run(ChildRun::End::Failed, os_error_text(errno));
                break;
            }
            run.output.status = status_from(info);
            exited = true;
        }
    }
    listener.reset();
    // The kill must precede the reap, which would otherwise wait for a child still running. After
    // a finished run the group is left alone, and the reap keeps the destructor from killing it.
    if (run.end != ChildRun::End::Finished)
        child.kill_group();
    child.reap();
    return run;
}

} // namespace

ChildRun run_child(const ChildSpec& spec,
                   std::optional<std::chrono::steady_clock::time_point> deadline,
                   const WatchReceiver<bool>* cancel) {
    OutputTail stdout_tail(k_max_kept_output);
    OutputTail stderr_tail(k_max_kept_output);
    ChildRun run = run_child_with(
        spec, [&](std::string_view piece) { stdout_tail.append(piece.data(), piece.size()); },
        [&](std::string_view piece) { stderr_tail.append(piece.data(), piece.size()); }, deadline,
        cancel);
    // After any other end the collected bytes are dropped and the output stays empty.
    if (run.end == ChildRun::End::Finished) {
        run.output.stdout_bytes = std::move(stdout_tail).take();
        run.output.stderr_bytes = std::move(stderr_tail).take();
    }
    return run;
}

ChildRun run_child_streaming(const ChildSpec& spec, const ChildOutputSinks& sinks,
                             std::optional<std::chrono::steady_clock::time_point> deadline,
                             const WatchReceiver<bool>* cancel) {
    return run_child_with(spec, sinks.on_stdout, sinks.on_stderr, deadline, cancel);
}

} // namespace quillora

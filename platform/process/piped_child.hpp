#pragma once

#include "platform/process/child_process.hpp"
#include "platform/result.hpp"
#include "platform/runtime/watch.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// The reading end of a child's output pipe. Blocking; one reader thread at a time.
class PipeReader {
  public:
    ~PipeReader();
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // Reads what is there, waiting for at least one byte: the count read, 0 at the end of the
    // pipe, or the system's error text.
    [[nodiscard]] Result<std::size_t> read_some(char* buffer, std::size_t size);

  private:
    friend class PipedChild;
    explicit PipeReader(int fd) : m_fd(fd) {}
    int m_fd;
};

// Reads a pipe line by line through a buffer of `buffer_size` bytes that grows for a longer
// line, up to `max_line` bytes (without the line ending).
class LineReader {
  public:
    explicit LineReader(std::unique_ptr<PipeReader> pipe, std::size_t buffer_size = 8192,
                        std::size_t max_line = SIZE_MAX);

    // The next line without its line feed (and a carriage return before it); nothing at the end
    // of the pipe (a last line without a line feed is returned first); the read error's text, or
    // "line longer than <max_line> bytes" as soon as a line passes the limit (the reader is of
    // no further use then: the framing is lost). The buffer grows with a long line and goes
    // back to its first size once nothing past that line is pending.
    [[nodiscard]] Result<std::optional<std::string>> next_line();

    // Asked before the buffer grows, with the bytes it grows by: room for them taken elsewhere
    // (a memory account), or false to stop, which ends next_line with k_no_room followed by the
    // size the buffer would have grown to. A line read into a grown buffer takes the buffer with
    // it, so that its room stands for the line.
    void on_growth(std::function<bool(std::size_t bytes)> room) { m_room = std::move(room); }
    static constexpr std::string_view k_no_room = "no room to grow the line buffer to ";

    // What the buffer holds beyond its first size between lines: what a long line grew it by
    // while more than that line is pending, or what was read past a line that took the grown
    // buffer. 0 once it is back to its first size, which it goes back to as soon as nothing past
    // a line is pending. What it gave up since the growth was asked for went with the line (a
    // line that took the buffer) or back to the allocator.
    std::size_t kept_bytes() const {
        return m_buffer.size() > m_initial ? m_buffer.size() - m_initial : 0;
    }

  private:
    // Whether the line at the buffer's front, which with its ending takes the bytes before
    // `next`, takes a grown buffer with it (hand_over_line) instead of a copy.
    bool takes_buffer(std::size_t next) const;
    // The first `length` bytes of the buffer as the line, the buffer going with it; what lies
    // from `next` on stays to be read.
    std::string hand_over_line(std::size_t length, std::size_t next);
    // The line of `length` bytes at the buffer's front copied out, what lies from `next` on
    // staying to be read; a grown buffer with nothing pending goes back to its first size.
    std::string copy_line(std::size_t length, std::size_t next);

    std::unique_ptr<PipeReader> m_pipe;
    std::function<bool(std::size_t)> m_room;
    std::size_t m_max_line;
    std::string m_buffer;
    std::size_t m_initial; // the buffer's size between long lines
    std::size_t m_start = 0;
    std::size_t m_end = 0;
    std::size_t m_scanned = 0;
    bool m_at_end = false;
};

// The writing end of a child's input pipe. One writer at a time (callers serialise).
class PipeWriter {
  public:
    ~PipeWriter();
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;

    struct Outcome {
        enum class End { Written, TimedOut, Cancelled, Failed };
        End end = End::Written;
        std::size_t written = 0; // bytes taken by the pipe before the end
        std::string error;       // the system's text when Failed
    };

    // Writes all of `bytes`, continuing after partial writes, until done, the deadline passes,
    // `cancel` changes (or its sender goes) or the pipe fails (a reader that is gone gives the
    // system's "Broken pipe" text; the process must ignore SIGPIPE). Never blocks past the
    // deadline or the cancel signal.
    [[nodiscard]] Outcome write_all(std::string_view bytes,
                                    std::optional<std::chrono::steady_clock::time_point> deadline,
                                    const WatchReceiver<bool>* cancel);

    // Closes the pipe: the child sees the end of its input.
    void close();

  private:
    friend class PipedChild;
    explicit PipeWriter(int fd) : m_fd(fd) {}
    int m_fd;
};

// A long-running child with its three standard streams piped, in a process group of its own.
// The pipe ends kept here are close-on-exec, so no other child inherits them. Releasing the
// handle kills the group and reaps the child. Thread-safe only in that `kill_and_wait` may run
// while another thread uses the pipes.
class PipedChild {
  public:
    // Starts `spec` (its `working_dir` and `environment` as in run_child); fails with the
    // system's error text when it cannot be started.
    [[nodiscard]] static Result<std::unique_ptr<PipedChild>> start(const ChildSpec& spec);

    ~PipedChild();
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    // Each pipe can be taken once; later calls give nothing.
    std::unique_ptr<PipeReader> take_stdout();
    std::unique_ptr<PipeReader> take_stderr();
    std::unique_ptr<PipeWriter> take_stdin();

    // Kills the child's process group unless the child was reaped already, then waits for the
    // child to exit and reaps it. The system's error text when either fails.
    [[nodiscard]] Status kill_and_wait();

    // Waits until the child has exited (without reaping it, so its group stays addressable) or
    // the deadline passes; true when it exited.
    bool wait_exit_until(std::chrono::steady_clock::time_point deadline);

    // Kills the process group without waiting (the child stays to be reaped).
    void kill_group();

    int pid() const { return m_pid; }

  private:
    PipedChild(int pid, int in, int out, int err)
        : m_pid(pid), m_stdin(in), m_stdout(out), m_stderr(err) {}
    int m_pid;
    int m_stdin;
    int m_stdout;
    int m_stderr;
    bool m_reaped = false;
};

// Makes writes to a pipe whose reader is gone fail with an error instead of ending the process.
// Called once at start-up by each program; children still start with the default action.
void ignore_broken_pipe_signal();

} // namespace quillora

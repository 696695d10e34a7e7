#pragma once

// Pieces shared by the Linux child-process implementations; included only by *_linux.cpp files.

#include "platform/process/child_process.hpp"
#include "platform/result.hpp"
#include "platform/runtime/watch.hpp"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <utility>

namespace quillora::detail {

// A file descriptor closed when released.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset();

  private:
    int m_fd = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// A pipe whose two ends are close-on-exec.
[[nodiscard]] Result<Pipe> make_pipe();

// Starts `spec` in a process group of its own with the default signal actions and no blocked
// signal, standard input from `stdin_fd` (-1: the null device) and standard output and error on
// the given descriptors. The child inherits no other open file, is killed when this process dies
// (even by SIGKILL), takes `spec.max_file_size` as its file-size limit and is confined by
// `spec.confine_writes`, when given, before the program starts.
[[nodiscard]] Result<pid_t> spawn_child(const ChildSpec& spec, int stdin_fd, int stdout_fd,
                                        int stderr_fd);

// Confines the calling process's writes to the rules `rules` of a WriteConfinement, first keeping
// it from gaining privileges by running a program: 0, else the error number. Only system calls:
// safe between vfork and exec.
int confine_writes_in_child(int rules);

// Writes to the eventfd `fd` when `cancel` (when given) changes or its sender goes, also at once
// when that already happened; nothing without a signal. Keep the listener while polling.
[[nodiscard]] std::optional<WatchListener<bool>> wake_on_change(const WatchReceiver<bool>* cancel,
                                                                int fd);

// The poll timeout in milliseconds until `deadline` (-1: none; 0 once it has passed).
int poll_timeout_ms(std::optional<std::chrono::steady_clock::time_point> deadline);

} // namespace quillora::detail

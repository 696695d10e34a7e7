#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace quillora::testing {

// A program with its arguments and environment, all made before a fork, so that the forked child
// calls nothing but exec: a child of a threaded process must neither allocate nor take a lock
// before it execs (another thread may have held the allocator's lock at the fork, and the child
// would wait on it for ever). Neither copyable nor movable: the argument and environment lists
// point into the object's own strings.
class PreparedExec {
  public:
    // `program` is searched on PATH when it holds no "/". `environment` is set or replaced on top
    // of this process's environment as it is now.
    PreparedExec(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& environment = {});
    PreparedExec(const PreparedExec&) = delete;
    PreparedExec& operator=(const PreparedExec&) = delete;

    // In the forked child: replaces it with the program, or ends it with 127. Allocates nothing
    // and takes no lock.
    [[noreturn]] void exec() const noexcept;
    // Starts the program as a child whose standard output and error are `output` (posix_spawn:
    // no copy of this process's pages, which a fork of a large sanitized test program costs).
    // Returns the child's id, or -1 when it could not be started.
    pid_t spawn_with_output(int output) const noexcept;
    // Starts the program the same way in `folder`, its standard output `output`, its standard
    // input and error /dev/null. Returns the child's id, or -1 when it could not be started.
    pid_t spawn_in(const std::string& folder, int output) const noexcept;

  private:
    std::string m_path;
    std::vector<std::string> m_arg_texts;
    std::vector<std::string> m_env_texts;
    std::vector<char*> m_argv;
    std::vector<char*> m_envp;
};

// Forks a child that goes on running this program's own code (a step hook that ends it at a
// chosen moment), once no other thread of the process is running: a thread that runs may be
// inside the allocator, whose lock the child would then inherit taken. Waits at most 30 s for the
// other threads to sleep (a test failure if they never do, and the fork happens anyway). Returns
// what fork returns.
pid_t fork_when_threads_sleep();

// In a child fork_when_threads_sleep made that ends through exit(): turns the leak checker off for
// this process. The parent's other threads do not exist in the child, so what only their stacks
// held (a writer's line in flight, left by an earlier test) would be reported as leaked.
void skip_leak_check_at_exit();

} // namespace quillora::testing

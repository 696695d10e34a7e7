#pragma once

#include <spawn.h>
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

    // Starts the program as a child that shares this process's memory until it execs (no copy of
    // the page tables, which for a sanitized test process cost tens of milliseconds per child),
    // with `actions` applied first. Returns the child's id, or -1 when it could not start.
    pid_t spawn(const posix_spawn_file_actions_t& actions) const noexcept;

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

} // namespace quillora::testing

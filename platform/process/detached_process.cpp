#include "platform/process/detached_process.hpp"

#include "platform/fs/os_error.hpp"
#include "platform/process/find_executable.hpp"
#include "platform/runtime/thread_start.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace quillora {

Status start_detached(const std::string& program, const std::vector<std::string>& arguments,
                      DetachedOutput output) {
    // The system's own search would also try relative PATH entries, the current folder among
    // them; ours never does.
    std::string path = program;
    if (program.find('/') == std::string::npos) {
        auto found = find_executable(program);
        if (!found)
            return failure(os_error_text(ENOENT));
        path = found->string();
    }
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output == DetachedOutput::Null) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_init(&attributes);
    // The program gets the default handling of every signal and none blocked, whatever this
    // process keeps for itself (the driver leaves SIGINT and SIGTERM to a watcher thread).
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&default_signals, signal_number);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);

    pid_t child = 0;
    int error = ::posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return failure(os_error_text(error));
    // Without a thread to wait for it, the child stays a zombie until this process ends.
    if (auto reaper = start_thread([child] {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }))
        reaper->detach();
    return {};
}

} // namespace quillora

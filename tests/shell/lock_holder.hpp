#pragma once

// Another instance of the application for the window probe: a process of the probe itself that
// holds the data folder's lock (as another instance in the middle of a change does) until its
// standard input ends, so also when the probe ends without releasing it.

#include "platform/fs/file_lock.hpp"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillora {

// The helper's side: takes the lock on `folder` (created first), writes "held" on standard output
// and waits for the end of its input. Returns the process's exit code.
inline int hold_lock_until_input_ends(const std::filesystem::path& folder) {
    ::alarm(120);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    auto lock = FileLock::acquire(folder);
    if (!lock) {
        std::fprintf(stderr, "hold-lock: %s\n", lock.error().c_str());
        return 1;
    }
    std::fputs("held\n", stdout);
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}

// The probe's side. Not thread-safe.
class LockHolder {
  public:
    LockHolder() = default;
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    ~LockHolder() { release(); }

    // Starts `program hold-lock <folder>` and waits until it holds the lock; false when it ends
    // without taking it.
    bool start(const char* program, const std::filesystem::path& folder) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0)
            return false;
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        std::string folder_text = folder.string();
        char* arguments[] = {const_cast<char*>(program), const_cast<char*>("hold-lock"),
                             folder_text.data(), nullptr};
        int spawned = ::posix_spawn(&m_pid, program, &actions, nullptr, arguments, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        m_input = input[1];
        if (spawned != 0) {
            m_pid = -1;
            ::close(output[0]);
            release();
            return false;
        }
        char line[8] = {};
        std::size_t got = 0;
        while (got < 5) {
            ssize_t count = ::read(output[0], line + got, 5 - got);
            if (count <= 0)
                break;
            got += static_cast<std::size_t>(count);
        }
        ::close(output[0]);
        m_holding = std::string_view(line, got) == "held\n";
        return m_holding;
    }

    bool holding() const { return m_holding; }

    // Ends the helper, which releases the lock, and waits for it.
    void release() {
        if (m_input >= 0)
            ::close(m_input);
        m_input = -1;
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
        m_holding = false;
    }

  private:
    pid_t m_pid = -1;
    int m_input = -1;
    bool m_holding = false;
};

} // namespace quillora

/*
 * Prepares programs to run from a threaded test process, and forks it at a moment when its other
 * threads are idle. PreparedExec does the allocating work in its constructor, leaving exec and the
 * spawn methods to pass on finished pointers. The fork helper instead watches thread states under
 * /proc before it forks.
 */
#include "tests/support/forked_child.hpp"

#include "platform/process/find_executable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quillora::testing {

namespace fs = std::filesystem;

PreparedExec::PreparedExec(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& environment) {
    // The PATH search happens here because execve and posix_spawn do none. If nothing is found the
    // bare name is kept and taken relative to the working folder.
    if (program.find('/') == std::string::npos) {
        auto found = find_executable(program);
        m_path = found ? found->string() : program;
    } else {
        m_path = program;
    }
    m_arg_texts.push_back(program);
    m_arg_texts.insert(m_arg_texts.end(), args.begin(), args.end());
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text = *entry;
        bool replaced = false;
        for (const auto& [name, value] : environment)
            replaced |= text.starts_with(name + "=");
        if (!replaced)
            m_env_texts.push_back(std::move(text));
    }
    for (const auto& [name, value] : environment)
        m_env_texts.push_back(name + "=" + value);
    // Pointers are taken only once the text lists are complete, as a growing vector would move its
    // strings and leave them dangling.
    for (auto& text : m_arg_texts)
        m_argv.push_back(text.data());
    m_argv.push_back(nullptr);
    for (auto& text : m_env_texts)
        m_envp.push_back(text.data());
    m_envp.push_back(nullptr);
}

void PreparedExec::exec() const noexcept {
    ::execve(m_path.c_str(), m_argv.data(), m_envp.data());
    ::_exit(127);
}

namespace {

// Starts `path` by posix_spawn (no fork of this process) with the file actions `arrange` adds.
// Returns the child's id, or -1 when it could not be started.
template <class Arrange>
pid_t spawn_arranged(const std::string& path, char* const* argv, char* const* envp,
                     Arrange arrange) noexcept {
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    arrange(actions);
    pid_t pid = -1;
    int error = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp);
    ::posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

} // namespace

pid_t PreparedExec::spawn_with_output(int output) const noexcept {
    return spawn_arranged(m_path, m_argv.data(), m_envp.data(),
                          [&](posix_spawn_file_actions_t& actions) {
                              ::posix_spawn_file_actions_adddup2(&actions, output, 1);
                              ::posix_spawn_file_actions_adddup2(&actions, output, 2);
                          });
}

// The program starts after the folder change, so a relative m_path is resolved inside `folder`.
pid_t PreparedExec::spawn_in(const std::string& folder, int output) const noexcept {
    return spawn_arranged(
        m_path, m_argv.data(), m_envp.data(), [&](posix_spawn_file_actions_t& actions) {
            ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            ::posix_spawn_file_actions_adddup2(&actions, output, 1);
            ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        });
}

namespace {

// Whether every thread of this process but the calling one sleeps or waits (its state is not
// "R", running or ready to run).
bool other_threads_sleep() {
    const std::string self = std::to_string(::gettid());
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
        if (task.path().filename() == self)
            continue;
        std::ifstream in(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The thread name stands in parentheses and may itself hold spaces or ")", so the last ")"
        // is the one to trust. In `7 (a) b) S` it is at index 7, and the state S at 9.
        auto name_end = stat.rfind(')');
        // A thread that ended meanwhile has no stat left to read.
        if (name_end == std::string::npos || name_end + 2 >= stat.size())
            continue;
        if (stat[name_end + 2] == 'R')
            return false;
    }
    // An unreadable task list counts as not asleep, so the caller keeps waiting rather than
    // forking blindly.
    return !error;
}

// Shared by the setter and the leak checker's hook. A forked child has its own copy, so setting it
// there leaves the parent's check on.
std::atomic<bool>& leak_check_skipped() {
    static std::atomic<bool> skipped{false};
    return skipped;
}

} // namespace

pid_t fork_when_threads_sleep() {
    using namespace std::chrono_literals;
    auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!other_threads_sleep()) {
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "another thread of the test kept running for 30 s before a fork";
            break;
        }
        // Sleeping between checks leaves the processor to the threads being waited for.
        std::this_thread::sleep_for(1ms);
    }
    return ::fork();
}

void skip_leak_check_at_exit() {
    leak_check_skipped().store(true);
}

} // namespace quillora::testing

// The leak checker asks this at the process's exit; false unless skip_leak_check_at_exit() ran.
extern "C" int __lsan_is_turned_off() {
    return quillora::testing::leak_check_skipped().load() ? 1 : 0;
}

#include "platform/process/spawn_linux.hpp"

#include "platform/fs/os_error.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quillora::detail {

void Fd::reset() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

Result<Pipe> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return failure(os_error_text(errno));
    return Pipe{Fd(ends[0]), Fd(ends[1])};
}

namespace {

// The caller's environment with `overrides` set or replaced.
std::vector<std::string>
child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        bool replaced = false;
        for (const auto& [name, value] : overrides)
            if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=')
                replaced = true;
        if (!replaced)
            entries.emplace_back(text);
    }
    for (const auto& [name, value] : overrides)
        entries.push_back(name + "=" + value);
    return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

struct SpawnParts {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnParts() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnParts() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

} // namespace

Result<pid_t> spawn_child(const ChildSpec& spec, int stdin_fd, int stdout_fd, int stderr_fd) {
    std::error_code path_error;
    std::filesystem::path program = spec.program.is_relative()
                                        ? std::filesystem::absolute(spec.program, path_error)
                                        : spec.program;
    if (path_error)
        return failure(os_error_text(path_error));

    std::vector<std::string> argument_texts;
    argument_texts.push_back(program.string());
    argument_texts.insert(argument_texts.end(), spec.args.begin(), spec.args.end());
    auto argv = pointers_to(argument_texts);
    auto environment_texts = child_environment(spec.environment);
    auto envp = pointers_to(environment_texts);

    SpawnParts parts;
    if (stdin_fd < 0)
        posix_spawn_file_actions_addopen(&parts.actions, 0, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&parts.actions, stdin_fd, 0);
    posix_spawn_file_actions_adddup2(&parts.actions, stdout_fd, 1);
    posix_spawn_file_actions_adddup2(&parts.actions, stderr_fd, 2);
    if (!spec.working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&parts.actions, spec.working_dir.c_str());

    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&default_signals, signal_number);
    posix_spawnattr_setflags(&parts.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&parts.attributes, 0);
    posix_spawnattr_setsigmask(&parts.attributes, &no_signals);
    posix_spawnattr_setsigdefault(&parts.attributes, &default_signals);

    pid_t pid = 0;
    int error = ::posix_spawn(&pid, program.c_str(), &parts.actions, &parts.attributes, argv.data(),
                              envp.data());
    if (error != 0)
        return failure(os_error_text(error));
    return pid;
}

std::optional<WatchListener<bool>> wake_on_change(const WatchReceiver<bool>* cancel, int fd) {
    if (!cancel)
        return std::nullopt;
    return cancel->listen([fd] {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
    });
}

int poll_timeout_ms(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline)
        return -1;
    auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

} // namespace quillora::detail

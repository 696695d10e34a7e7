#include "platform/process/spawn_linux.hpp"

#include "platform/fs/os_error.hpp"
#include "platform/process/write_confinement.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

// What the child needs between vfork and exec, all prepared by the parent.
struct ChildSetup {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* working_dir = nullptr;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    int report_fd = -1;
    pid_t parent = 0;
    bool limit_file_size = false;
    struct rlimit file_size_limit {};
    int confinement = -1; // a WriteConfinement's rules, or -1
};

// Sends the error number to the parent through the report pipe and ends the child.
[[noreturn]] void fail_in_child(const ChildSetup& setup, int error_number) {
    [[maybe_unused]] auto written = ::write(setup.report_fd, &error_number, sizeof error_number);
    ::_exit(127);
}

// The child's side of spawn_child. It runs in the parent's memory on the parent's stack while
// the parent's thread waits, so it only makes system calls and never returns.
[[noreturn]] void exec_in_child(const ChildSetup& setup) {
    // The parent's handlers must not run here, in its memory: each signal the parent handles gets
    // its default action (those it ignores stay ignored, as exec keeps them, except the few
    // below), before the signals the parent blocked for the spawn are let through.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
            current.sa_handler != SIG_IGN)
            ::sigaction(signal_number, &default_action, nullptr);
    }
    for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGXFSZ})
        ::sigaction(signal_number, &default_action, nullptr);
    // Dies with the parent, even when the parent is killed outright; the parent may have died
    // before this line took effect.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail_in_child(setup, errno);
    if (::getppid() != setup.parent)
        ::_exit(127);
    if (::setpgid(0, 0) != 0)
        fail_in_child(setup, errno);
    if (::dup2(setup.stdin_fd, 0) < 0 || ::dup2(setup.stdout_fd, 1) < 0 ||
        ::dup2(setup.stderr_fd, 2) < 0)
        fail_in_child(setup, errno);
    // Nothing the parent opened reaches the program, whoever opened it without the flag.
    ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    if (setup.working_dir && ::chdir(setup.working_dir) != 0)
        fail_in_child(setup, errno);
    if (setup.limit_file_size && ::setrlimit(RLIMIT_FSIZE, &setup.file_size_limit) != 0)
        fail_in_child(setup, errno);
    if (setup.confinement >= 0) {
        if (int error_number = confine_writes_in_child(setup.confinement); error_number != 0)
            fail_in_child(setup, error_number);
    }
    sigset_t no_signals;
    sigemptyset(&no_signals);
    ::pthread_sigmask(SIG_SETMASK, &no_signals, nullptr);
    ::execve(setup.program, setup.argv, setup.envp);
    fail_in_child(setup, errno);
}

} // namespace

// Started with vfork and exec rather than posix_spawn: the child must ask, before exec, to be
// killed when its parent dies (there is no spawn attribute for that) and may take a file-size
// limit. vfork rather than fork: a fork marks every page of a large parent copy-on-write, and the
// parent then pays a fault for each page it writes again.
Result<pid_t> spawn_child(const ChildSpec& spec, int stdin_fd, int stdout_fd, int stderr_fd) {
    std::error_code path_error;
    bool from_working_folder = spec.from == ProgramFrom::WorkingFolder && !spec.working_dir.empty();
    std::filesystem::path program = spec.program.is_relative() && !from_working_folder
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
    Fd null_input;
    if (stdin_fd < 0) {
        null_input = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!null_input.valid())
            return failure(os_error_text(errno));
        stdin_fd = null_input.get();
    }
    auto report = make_pipe();
    if (!report)
        return failure(report.error());
    ChildSetup setup;
    setup.program = program.c_str();
    setup.argv = argv.data();
    setup.envp = envp.data();
    setup.working_dir = spec.working_dir.empty() ? nullptr : spec.working_dir.c_str();
    setup.stdin_fd = stdin_fd;
    setup.stdout_fd = stdout_fd;
    setup.stderr_fd = stderr_fd;
    setup.report_fd = report->write.get();
    setup.parent = ::getpid();
    if (spec.max_file_size) {
        setup.limit_file_size = true;
        setup.file_size_limit.rlim_cur = setup.file_size_limit.rlim_max =
            static_cast<rlim_t>(*spec.max_file_size);
    }
    if (spec.confine_writes)
        setup.confinement = spec.confine_writes->native_handle();

    // No signal reaches the child before it has put back the default handlers.
    sigset_t all_signals;
    sigset_t caller_signals;
    sigfillset(&all_signals);
    ::pthread_sigmask(SIG_SETMASK, &all_signals, &caller_signals);
    pid_t pid = ::vfork();
    if (pid == 0)
        exec_in_child(setup);
    int spawn_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &caller_signals, nullptr);
    if (pid < 0)
        return failure(os_error_text(spawn_error));
    report->write.reset();
    int error_number = 0;
    ssize_t count;
    while ((count = ::read(report->read.get(), &error_number, sizeof error_number)) < 0 &&
           errno == EINTR) {
    }
    if (count == sizeof error_number) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return failure(os_error_text(error_number));
    }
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

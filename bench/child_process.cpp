/*
 * Measures CPU time in two ways: a child run to its end is charged through the usage wait4
 * returns, and a live process is sampled from its /proc stat line. The two share no state and
 * differ in unit, milliseconds against seconds.
 */
#include "bench/child_process.hpp"

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora::bench {

double run_process(std::vector<std::string> arguments, const std::filesystem::path& input,
                   const std::filesystem::path& folder) {
    pid_t child = ::fork();
    if (child == 0) {
        if (!folder.empty() && ::chdir(folder.c_str()) != 0)
            ::_exit(126);
        // Opened after the chdir, so a relative `input` is resolved inside `folder`.
        int in = ::open(input.c_str(), O_RDONLY);
        int out = ::open("/dev/null", O_WRONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(child, &status, 0, &usage);
    // A signal, a failed chdir (126) and a failed exec (127) all end here, as does the program's
    // own non-zero status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("child process failed: " + arguments[0]);
    auto millis = [](const timeval& time) { return time.tv_sec * 1e3 + time.tv_usec / 1e3; };
    return millis(usage.ru_utime) + millis(usage.ru_stime);
}

double process_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text(std::istreambuf_iterator<char>(stat), {});
    // The name may itself hold spaces or parentheses, so counting starts after the last ')' and
    // its space.
    auto fields = std::istringstream(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            user = std::stoull(field);
        if (index == 15)
            system = std::stoull(field);
    }
    // Both fields are in clock ticks: at 100 ticks a second, 150 + 50 gives 2.0.
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

} // namespace quillora::bench

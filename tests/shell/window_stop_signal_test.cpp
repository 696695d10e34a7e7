// The real window (`quillora`) in a private X server, stopped by SIGTERM while it starts: from its
// first moment its threads, also those its libraries start before `main`, inherit the block of
// the stop signals, so the stop ends it with exit status 0 as a later one does.

#include "tests/support/forked_child.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts `program` with its output in `output` and, when `passed` is a descriptor, that one as its
// descriptor 3.
pid_t start(const PreparedExec& program, const fs::path& output, int passed = -1) {
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        // (dup2 onto itself would leave it closed at the exec.)
        if (passed == 3)
            ::fcntl(3, F_SETFD, 0);
        else if (passed >= 0)
            ::dup2(passed, 3);
        program.exec();
    }
    ::close(out);
    return pid;
}

// The exit status of `pid` within `limit`; none when it did not end then (it is then killed) or
// ended by a signal.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
    if (!WIFEXITED(status))
        return std::nullopt;
    return WEXITSTATUS(status);
}

// Xvfb for one test. It picks a free display itself and writes its number to a pipe once it
// accepts clients (-displayfd), so no other test's server is ever taken for it; it does not reset
// when its last client leaves (-noreset), so each window of the test finds it as the first did.
class XServer {
  public:
    explicit XServer(const fs::path& log) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        PreparedExec server("Xvfb", {"-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen",
                                     "0", "1280x800x24"});
        pid_t pid = start(server, log, ends[1]);
        ::close(ends[1]);
        // The pipe ends (end of file) when the server fails to start, as it then exits.
        auto until = std::chrono::steady_clock::now() + patient(20s);
        std::string number;
        for (char c = 0; pid > 0 && number.size() < 16;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd ready{ends[0], POLLIN, 0};
            if (left.count() <= 0 ||
                ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX))) <=
                    0 ||
                ::read(ends[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        ::close(ends[0]);
        if (pid > 0 && !number.empty() &&
            number.find_first_not_of("0123456789") == std::string::npos) {
            m_pid = pid;
            m_display = ":" + number;
        } else if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    ~XServer() {
        if (m_pid < 0)
            return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool running() const { return m_pid >= 0; }
    const std::string& display() const { return m_display; }

  private:
    pid_t m_pid = -1;
    std::string m_display;
};

// SIGTERM as soon as the window has blocked the stop signals, and at moments after, during its
// start-up: exit status 0 every time. Until then every thread blocks them, but the watcher that
// waits for them.
TEST(RealWindowStart, AStopSignalWhileTheWindowStartsEndsItWithExitZero) {
    TempDir temp;
    XServer server(temp / "xvfb.log");
    if (!server.running())
        GTEST_SKIP() << "Xvfb did not start: " << read_text(temp / "xvfb.log");
    for (auto after : {0ms, 100ms, 500ms, 1500ms, 3000ms}) {
        SCOPED_TRACE("SIGTERM " + std::to_string(after.count()) + " ms after the block");
        TempDir dir;
        fs::create_directories(dir / "home");
        PreparedExec window(
            QUILLORA_WINDOW_PATH, {},
            {{"DISPLAY", server.display()},
             {"HOME", (dir / "home").string()},
             {"XDG_DATA_HOME", (dir / "home" / "data").string()},
             {"XDG_CONFIG_HOME", (dir / "home" / "config").string()},
             {"XDG_CACHE_HOME", (dir / "home" / "cache").string()},
             {"NO_AT_BRIDGE", "1"},
             {"LSAN_OPTIONS", "suppressions=" QUILLORA_SOURCE_DIR "/tests/shell/desktop_lsan.supp"},
             {"UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" QUILLORA_SOURCE_DIR
                               "/tests/shell/desktop_ubsan.supp"}});
        pid_t pid = start(window, dir / "window.log");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(eventually([&] { return stop_signals_blocked_everywhere(pid) == true; }, 20s));
        // No thread the window or its libraries start leaves them to their default meanwhile.
        auto until = std::chrono::steady_clock::now() + after;
        do {
            ASSERT_NE(stop_signals_blocked_everywhere(pid), false)
                << "a thread leaves the stop signals to their default";
        } while (std::chrono::steady_clock::now() < until);
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        EXPECT_EQ(wait_exit(pid, 30s), 0)
            << read_text(dir / "window.log") << "\nX server: " << read_text(temp / "xvfb.log");
    }
}

} // namespace
} // namespace quillora::testing

// The real window (`quillora`) in a private X server, stopped by SIGTERM while it starts: from its
// first moment its threads, also those its libraries start before `main`, inherit the block of
// the stop signals, so the stop ends it with exit status 0 as a later one does.

#include "tests/support/forked_child.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t start(const PreparedExec& program, const fs::path& output) {
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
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

// Xvfb on a free display number, for one test.
class XServer {
  public:
    explicit XServer(const fs::path& log) {
        std::random_device random;
        for (int attempt = 0; attempt < 5 && m_pid < 0; ++attempt) {
            int display = 100 + static_cast<int>(random() % 800);
            fs::path socket = "/tmp/.X11-unix/X" + std::to_string(display);
            if (fs::exists(socket))
                continue;
            PreparedExec server("Xvfb", {":" + std::to_string(display), "-screen", "0",
                                         "1280x800x24", "-nolisten", "tcp"});
            pid_t pid = start(server, log);
            if (eventually([&] { return fs::exists(socket) || !process_alive(pid); }, 20s) &&
                process_alive(pid)) {
                m_pid = pid;
                m_display = display;
            } else {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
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
    std::string display() const { return ":" + std::to_string(m_display); }

  private:
    pid_t m_pid = -1;
    int m_display = -1;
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
        EXPECT_EQ(wait_exit(pid, 30s), 0) << read_text(dir / "window.log");
    }
}

} // namespace
} // namespace quillora::testing

// The stop's one deadline, through the driver: whatever a thread is doing (a step that never
// returns, a client that does not read its output or standard error, a process at its thread
// limit), a stopped driver ends by itself, exit status 0, with every line it wrote whole. The
// bounds here only guard against a hang; how long a stop takes is measured by bench/stop_bench.

#include "tests/support/driver_session.hpp"
#include "tests/support/flagless_rename_mount.hpp"
#include "tests/support/pausable_mount.hpp"
#include "tests/support/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DriverSession;
using testing::TempDir;

// Long enough for the start of the program and any stop on a loaded machine (loading the
// sanitizer build alone takes seconds there), far shorter than the stalls below (60 s and more).
constexpr auto k_hang_guard = 30s;

// A driver whose skill import stops for good (a step hook that never returns within the test:
// it waits 60 seconds) before it copies anything: its operation never hears the stop.
struct StalledImport {
    explicit StalledImport(const fs::path& dir) : dir(dir) {
        testing::write_text(dir / "source" / "alpha" / "SKILL.md",
                            "---\nname: alpha\ndescription: new\n---\n# Alpha\n");
        fs::create_directories(dir / "home" / ".agents" / "skills");
        fs::create_directories(dir / "pause");
    }
    testing::DriverOptions options() const {
        testing::DriverOptions options;
        options.flags = {"--pause-at", "skill-copy", "--pause-folder", (dir / "pause").string()};
        return options;
    }
    // Starts the import and waits until it is stalled.
    void start(DriverSession& driver) const {
        driver.send("import_skill_from_folder", {{"sourcePath", (dir / "source").string()}});
        ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir / "pause" / "paused"); }, 60s))
            << driver.stderr_text();
    }
    std::set<std::string> installed() const {
        return testing::names_in(dir / "home" / ".agents" / "skills");
    }
    fs::path dir;
};

// An operation that never hears the stop, and one that blocks writing diagnostics to a standard
// error nobody reads: SIGTERM and the end of input each end the driver, 0, and nothing changes
// after its exit. Each row starts its own two drivers and is a ctest entry of its own: the four
// rows in one test took over a minute on a loaded machine.
struct StalledStopRow {
    testing::DriverOptions::Errors errors;
    DriverSession::Stop how;
};

std::ostream& operator<<(std::ostream& out, const StalledStopRow& row) {
    return out << DriverSession::stop_name(row.how)
               << (row.errors == testing::DriverOptions::Errors::ToUnreadPipe
                       ? ", standard error unread"
                       : ", standard error to a file");
}

class DriverDeadlineStalled : public ::testing::TestWithParam<StalledStopRow> {};

TEST_P(DriverDeadlineStalled, AStalledOperationOrAnUnreadStandardErrorDoesNotHoldTheStop) {
    const auto [errors, how] = GetParam();
    bool unread = errors == testing::DriverOptions::Errors::ToUnreadPipe;
    SCOPED_TRACE(std::string(DriverSession::stop_name(how)) +
                 (unread ? ", standard error unread" : ""));
    TempDir dir;
    StalledImport import(dir.path());
    auto options = import.options();
    options.errors = errors;
    DriverSession driver(dir.path(), options);
    ASSERT_TRUE(driver.request("get_system_info"));
    if (unread) {
        // Far more than the pipe holds: the writer of standard error is then full.
        std::string message(4000, 'x');
        for (int i = 0; i < 300; ++i)
            driver.send("js_log", {{"msg", message}});
    }
    import.start(driver);
    auto before = import.installed();
    driver.stop(how);
    EXPECT_EQ(driver.wait_exit(k_hang_guard), 0) << driver.stderr_text();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(import.installed(), before) << "changed after the exit";
    // The next start answers, and the stalled import's staging folder goes.
    DriverSession next(dir.path());
    EXPECT_TRUE(next.call("get_system_info").contains("ok"));
    next.close_input();
    EXPECT_EQ(next.wait_exit(60s), 0) << next.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    DriverDeadline, DriverDeadlineStalled,
    ::testing::Values(
        StalledStopRow{testing::DriverOptions::Errors::ToFile, DriverSession::Stop::Term},
        StalledStopRow{testing::DriverOptions::Errors::ToFile, DriverSession::Stop::InputEnd},
        StalledStopRow{testing::DriverOptions::Errors::ToUnreadPipe, DriverSession::Stop::Term},
        StalledStopRow{testing::DriverOptions::Errors::ToUnreadPipe,
                       DriverSession::Stop::InputEnd}),
    [](const ::testing::TestParamInfo<StalledStopRow>& info) {
        std::string name = info.param.how == DriverSession::Stop::Term ? "Sigterm" : "EndOfInput";
        return name + (info.param.errors == testing::DriverOptions::Errors::ToUnreadPipe
                           ? "StandardErrorUnread"
                           : "StandardErrorToFile");
    });

// A second SIGTERM ends a driver whose first stop waits on a stalled operation, exit status 0.
TEST(DriverDeadline, ASecondStopSignalEndsTheDriver) {
    TempDir dir;
    StalledImport import(dir.path());
    DriverSession driver(dir.path(), import.options());
    ASSERT_TRUE(driver.request("get_system_info"));
    import.start(driver);
    ASSERT_EQ(::kill(driver.pid(), SIGTERM), 0);
    std::this_thread::sleep_for(100ms);
    ::kill(driver.pid(), SIGTERM); // it may have ended already
    EXPECT_EQ(driver.wait_exit(k_hang_guard), 0) << driver.stderr_text();
}

// The Nth thread start of the process fails, for each of the first starts: the driver's own
// threads (the signal watcher, the watchdog, the two writers, the reader, the dispatcher) are
// needed, so it refuses to start with one line on standard error and exit status 1; a later one
// is answered as an error. Never a death by a signal, never a hang. One driver per start (a
// ctest entry each): the fourteen starts, one after another, took a minute on a loaded machine.
class DriverThreadStart : public ::testing::TestWithParam<int> {};

TEST_P(DriverThreadStart, AThreadThatCannotStartNeverEndsTheDriverByASignal) {
    constexpr int k_own_threads = 6;
    const int nth = GetParam();
    TempDir dir;
    fs::create_directories(dir / "home");
    testing::DriverOptions options;
    options.flags = {"--fail-thread-start-at", std::to_string(nth)};
    DriverSession driver(dir.path(), options);
    int id = driver.send("get_system_info");
    driver.send("project_list", {{"projectId", "unknown"}});
    driver.close_input();
    int status = driver.wait_exit(k_hang_guard);
    std::string errors = driver.stderr_text();
    if (nth <= k_own_threads) {
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(errors.starts_with("Failed to start a thread: ")) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_TRUE(driver.lines().empty());
    } else {
        EXPECT_EQ(status, 0) << errors;
        EXPECT_TRUE(driver.wait_for_answer(id, 0ms)) << errors;
    }
}

INSTANTIATE_TEST_SUITE_P(DriverDeadline, DriverThreadStart, ::testing::Range(1, 15),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Start" + std::to_string(info.param) + "Fails";
                         });

// A client reads long answer lines slowly and the driver is stopped while it writes them: the
// client gets whole lines only (the lines the client did not take in time are dropped whole),
// and the output ends with a line end.
TEST(DriverDeadline, ASlowClientStoppedMidLineGetsWholeLinesOnly) {
    TempDir dir;
    fs::create_directories(dir / "home");
    testing::write_text(dir / "paper" / "big.tex", std::string(100'000, 'a'));
    DriverSession driver(dir.path());
    Json registered = driver.call("project_register", {{"root", (dir / "paper").string()}});
    ASSERT_TRUE(registered.contains("ok")) << registered.dump();
    std::string id = registered["ok"]["id"];
    for (int i = 0; i < 12; ++i)
        driver.send("project_read", {{"projectId", id}, {"path", "big.tex"}});
    std::string text;
    bool stopped = false;
    auto give_up = std::chrono::steady_clock::now() + 30s;
    char buffer[16 * 1024];
    for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the output did not end";
        pollfd watched{driver.output(), POLLIN, 0};
        if (::poll(&watched, 1, 100) <= 0)
            continue;
        ssize_t count = ::read(driver.output(), buffer, sizeof buffer);
        if (count <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(count));
        if (!stopped && text.size() > 100'000) {
            // In the middle of the first long answer.
            ASSERT_EQ(::kill(driver.pid(), SIGTERM), 0);
            stopped = true;
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(driver.wait_exit(k_hang_guard), 0);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the last line was cut";
    std::size_t start = 0, whole = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            break;
        auto line = parse_json(text.substr(start, end - start));
        EXPECT_TRUE(line.has_value()) << "a line does not parse";
        whole += line.has_value() ? 1 : 0;
        start = end + 1;
    }
    EXPECT_GE(whole, 2u); // the registration's answer, and the line being read at the stop
}

// The shutdown line, an unknown command after it and the end of input, many times (ten drivers at
// a time, each on folders of its own): the unknown command is answered every time before the
// driver exits.
TEST(DriverDeadline, EveryLineAfterTheShutdownLineIsAnswered) {
    TempDir dir;
    const std::vector<Json> answers = {{{"id", 7}, {"error", "Command nope not found"}}};
    constexpr int k_runs = 30;
    constexpr int k_at_once = 10;
    std::vector<testing::DriverRun> runs(k_runs);
    for (int first = 0; first < k_runs; first += k_at_once) {
        std::vector<std::thread> wave;
        for (int run = first; run < std::min(k_runs, first + k_at_once); ++run)
            wave.emplace_back([&, run] {
                auto root = dir / fmt::format("run-{}", run);
                fs::create_directories(root / "home");
                try {
                    runs[run] = testing::run_driver(
                        root, "{\"shutdown\":true}\n{\"id\":7,\"command\":\"nope\"}\n", {},
                        testing::EndOfInput::Stops);
                } catch (const std::exception& error) { // a line that is no JSON
                    runs[run].stderr_text = error.what();
                }
            });
        for (auto& thread : wave)
            thread.join();
    }
    for (int run = 0; run < k_runs; ++run) {
        EXPECT_EQ(runs[run].exit_code, 0) << "run " << run << ": " << runs[run].stderr_text;
        EXPECT_EQ(runs[run].lines, answers) << "run " << run;
    }
}

// With --wait-for-answers the end of input waits for the client to take the answers; SIGTERM
// ends that wait when the client has stopped reading.
TEST(DriverDeadline, TerminationEndsTheFinalFlushOfAClientThatStoppedReading) {
    TempDir dir;
    fs::create_directories(dir / "home");
    testing::write_text(dir / "paper" / "big.tex", std::string(100'000, 'a'));
    testing::DriverOptions options;
    options.flags = {"--wait-for-answers"};
    DriverSession driver(dir.path(), options);
    Json registered = driver.call("project_register", {{"root", (dir / "paper").string()}});
    ASSERT_TRUE(registered.contains("ok")) << registered.dump();
    std::string id = registered["ok"]["id"];
    // More than the pipe holds, read no more.
    for (int i = 0; i < 4; ++i)
        driver.send("project_read", {{"projectId", id}, {"path", "big.tex"}});
    driver.close_input();
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(::kill(driver.pid(), SIGTERM), 0);
    EXPECT_EQ(driver.wait_exit(k_hang_guard, DriverSession::Reading::Nothing), 0);
}

// Starts a driver whose data folder is on a mount whose server stopped answering, so that its
// start-up never ends, has `request` sent to it, and stops it `how` once it is past the loading of
// the program (before which no program hears a signal): it ends by the stop's deadline, exit
// status 0.
void expect_a_stop_to_end_a_held_up_start_up(const std::function<void(DriverSession&)>& request,
                                             DriverSession::Stop how) {
    TempDir dir;
    fs::create_directories(dir / "home");
    auto mount = testing::PausableMount::mount(dir / "data-source", dir / "data-mount");
    if (!mount)
        GTEST_SKIP() << mount.error();
    mount->pause();
    testing::DriverOptions options;
    options.flags = {"--data", (mount->path() / "data").string()};
    DriverSession driver(dir.path(), options);
    request(driver);
    ASSERT_TRUE(testing::eventually(
        [&] { return testing::stop_signals_blocked_everywhere(driver.pid()) == true; }, 60s));
    driver.stop(how);
    EXPECT_EQ(driver.wait_exit(k_hang_guard), 0) << driver.stderr_text();
    mount->resume();
}

// The data folder is on a mount whose server stopped answering, so the start-up never ends: the
// end of input and SIGTERM each end the driver by the stop's deadline, exit status 0.
TEST(DriverDeadline, AStopEndsADriverWhoseStartUpIsHeldUp) {
    if (auto why = testing::flagless_rename_mount_unavailable())
        GTEST_SKIP() << *why;
    for (auto how : {DriverSession::Stop::InputEnd, DriverSession::Stop::Term}) {
        SCOPED_TRACE(DriverSession::stop_name(how));
        expect_a_stop_to_end_a_held_up_start_up(
            [](DriverSession& driver) { driver.send("get_system_info"); }, how);
        if (IsSkipped() || HasFatalFailure())
            return;
    }
}

// The same held-up start-up with a shutdown line before the end of input: the reader does not
// wait for a backend that is not made yet, so it still hears the end of input.
TEST(DriverDeadline, TheEndOfInputAfterAShutdownLineEndsADriverWhoseStartUpIsHeldUp) {
    if (auto why = testing::flagless_rename_mount_unavailable())
        GTEST_SKIP() << *why;
    expect_a_stop_to_end_a_held_up_start_up(
        [](DriverSession& driver) { driver.send_line("{\"shutdown\":true}"); },
        DriverSession::Stop::InputEnd);
}

// A SIGTERM at the driver's first moment, as soon as it has blocked the stop signals (before any
// thread exists), and at moments after: a stop like a later one, exit status 0, never a death by
// the signal. No thread of the driver ever leaves the stop signals to their default action.
TEST(DriverDeadline, AStopSignalWhileTheDriverStartsEndsItWithExitZero) {
    for (auto after : {0ms, 1ms, 10ms, 50ms, 200ms}) {
        SCOPED_TRACE("SIGTERM " + std::to_string(after.count()) + " ms after the block");
        TempDir dir;
        fs::create_directories(dir / "home");
        DriverSession driver(dir.path());
        ASSERT_TRUE(testing::eventually(
            [&] { return testing::stop_signals_blocked_everywhere(driver.pid()) == true; }, 60s));
        auto until = std::chrono::steady_clock::now() + after;
        do {
            auto blocked = testing::stop_signals_blocked_everywhere(driver.pid());
            ASSERT_NE(blocked, false) << "a thread leaves the stop signals to their default";
        } while (std::chrono::steady_clock::now() < until);
        ASSERT_EQ(::kill(driver.pid(), SIGTERM), 0);
        EXPECT_EQ(driver.wait_exit(k_hang_guard), 0) << driver.stderr_text();
    }
}

// At the thread limit the shutdown line's shutdown has no thread of its own: the driver says so
// on standard error, runs it on its main thread and goes on answering every later line "Backend
// is shutting down", past the stop's deadline, until its input ends; then it exits 0.
TEST(DriverDeadline, AtTheThreadLimitTheShutdownLineKeepsAnswering) {
    TempDir dir;
    fs::create_directories(dir / "home");
    testing::DriverOptions options;
    options.flags = {"--fail-thread-starts", "1"};
    DriverSession driver(dir.path(), options);
    ASSERT_TRUE(driver.request("get_system_info"));
    driver.send_line("{\"shutdown\":true}");
    ASSERT_TRUE(testing::eventually(
        [&] {
            return driver.stderr_text().find("the shutdown runs on the main thread") !=
                   std::string::npos;
        },
        k_hang_guard));
    for (int round = 0; round < 2; ++round) {
        auto answer = driver.request("get_system_info");
        ASSERT_TRUE(answer) << "round " << round << ": " << driver.stderr_text();
        EXPECT_EQ((*answer)["error"], "Backend is shutting down") << answer->dump();
        // Longer than a stop's deadline: nothing stops the driver but its input.
        std::this_thread::sleep_for(2500ms);
    }
    EXPECT_TRUE(testing::process_alive(driver.pid()));
    driver.close_input();
    EXPECT_EQ(driver.wait_exit(k_hang_guard), 0) << driver.stderr_text();
    std::string errors = driver.stderr_text();
    EXPECT_TRUE(errors.starts_with("Failed to start a thread: ")) << errors;
}

} // namespace
} // namespace quillora

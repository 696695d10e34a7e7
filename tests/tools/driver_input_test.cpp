// The driver's input: flowing without end while a stop signal comes, a batch of writes followed by
// the end of input, lines past the bound.

#include "core/backend/shutdown_check.hpp"
#include "platform/fs/file_lock.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/empty_objects.hpp"
#include "tests/support/folder_lock_holder.hpp"
#include "tests/support/memory_scratch.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DriverSession;
using testing::TempDir;

std::string request_line(const Json& id, const std::string& command, const Json& args) {
    return Json{{"id", id}, {"command", command}, {"args", args}}.dump() + "\n";
}

// Writes `line` to `input` `count` times (without end for 0), until the reading end is gone.
void write_lines(int input, const std::string& line, std::size_t count) {
    for (std::size_t i = 0; count == 0 || i < count; ++i) {
        std::size_t written = 0;
        while (written < line.size()) {
            ssize_t n = ::write(input, line.data() + written, line.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            written += static_cast<std::size_t>(n);
        }
    }
}

// Input that keeps coming, or that waits in the pipe in great numbers, does not keep a stopped
// driver running: it exits 0 within 2 seconds of SIGTERM or SIGINT.
TEST(DriverInput, AStopSignalEndsTheDriverWhileItsInputFlows) {
    struct Case {
        std::string name;
        int signal;
        std::string line;
        std::size_t count; // 0: a writer that never stops
    };
    const std::vector<Case> cases = {
        {"a writer that keeps writing, SIGTERM", SIGTERM,
         request_line(1, "detect_editors", Json::object()), 0},
        {"a writer that keeps writing, SIGINT", SIGINT,
         request_line(1, "get_system_info", Json::object()), 0},
        {"200,000 asynchronous requests queued, SIGTERM", SIGTERM,
         request_line(1, "project_list", {{"projectId", "unknown"}}), 200'000},
        {"200,000 lines that are no requests queued, SIGTERM", SIGTERM, "y\n", 200'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "home");
        DriverSession driver(dir.path());
        std::thread writer(write_lines, driver.input(), c.line, c.count);
        auto answered = driver.wait_for([](const Json& line) { return line.contains("id"); }, 60s);
        EXPECT_TRUE(answered) << driver.stderr_text();
        ASSERT_EQ(::kill(driver.pid(), c.signal), 0);
        EXPECT_EQ(driver.wait_exit(testing::k_stop_bound), 0) << driver.stderr_text();
        writer.join(); // the driver is gone: the next write fails
    }
}

// 1,000 quick synchronous writes sent at once, then the end of input. Waiting for the answers,
// every write is carried out. Run as a window is closed, the lines read before the end are started
// in order: the first one whatever the start-up took, the next ones as long as each line before
// them leaves the dispatcher within the end of input's second (a busy machine may stall a flush
// longer), and the rest are refused. So the writes carried out are the first ones, at least one,
// each answer comes in the order of the lines, and only the writes answered "ok" are on disk.
// Each way is a ctest entry of its own, and the project is on a memory file system: a thousand
// files written and removed on a busy disk took most of a minute.
struct EndRow {
    testing::EndOfInput end;
    const char* name;
};

// How gtest shows a row.
[[maybe_unused]] void PrintTo(const EndRow& row, std::ostream* out) {
    *out << row.name;
}

class DriverInputEnd : public ::testing::TestWithParam<EndRow> {};

TEST_P(DriverInputEnd, TheWritesSentBeforeTheEndOfInputAreCarriedOutInOrder) {
    const auto end = GetParam().end;
    bool waits = end == testing::EndOfInput::WaitsForAnswers;
    TempDir dir(testing::memory_scratch());
    fs::create_directories(dir / "paper");
    auto registered = testing::run_driver(
        dir.path(), request_line(0, "project_register", {{"root", (dir / "paper").string()}}));
    ASSERT_EQ(registered.lines.size(), 1u) << registered.stderr_text;
    std::string id = registered.lines[0]["ok"]["id"];
    constexpr int k_writes = 1'000;
    std::string input;
    for (int i = 0; i < k_writes; ++i) {
        std::string text = std::to_string(i);
        input +=
            request_line(i, "project_write",
                         {{"projectId", id},
                          {"path", "f/" + text + ".tex"},
                          {"bytes", Json(std::vector<std::uint8_t>(text.begin(), text.end()))}});
    }
    auto run = testing::run_driver(dir.path(), input, {}, end);
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    int written = 0;
    for (std::size_t i = 0; i < run.lines.size(); ++i) {
        const Json& line = run.lines[i];
        ASSERT_EQ(line.value("id", Json()), Json(i)) << line.dump();
        if (line.contains("ok") && written == static_cast<int>(i))
            ++written;
        else
            EXPECT_EQ(line.value("error", Json()), k_shutting_down) << line.dump();
    }
    if (waits)
        EXPECT_EQ(written, k_writes);
    else
        EXPECT_GE(written, 1);
    for (int i = 0; i < k_writes; ++i) {
        auto file = dir / "paper" / "f" / (std::to_string(i) + ".tex");
        if (i < written)
            EXPECT_EQ(testing::read_text(file), std::to_string(i));
        else
            EXPECT_FALSE(fs::exists(file)) << file;
    }
}

INSTANTIATE_TEST_SUITE_P(
    DriverInput, DriverInputEnd,
    ::testing::Values(EndRow{testing::EndOfInput::WaitsForAnswers, "WaitingForTheAnswers"},
                      EndRow{testing::EndOfInput::Stops, "StoppedByTheEndOfInput"}),
    [](const ::testing::TestParamInfo<EndRow>& info) { return std::string(info.param.name); });

// A request line of exactly `length` bytes.
std::string sized_request(int id, std::size_t length) {
    std::string head =
        "{\"id\":" + std::to_string(id) + ",\"command\":\"nope\",\"args\":{\"pad\":\"";
    std::string tail = "\"}}";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

// A line past the bound is answered with an error and skipped without being kept; the lines
// around it are answered as ever.
TEST(DriverInput, ALinePastTheBoundIsAnsweredAndSkipped) {
    const Json too_long = {{"id", nullptr},
                           {"error", "invalid request: line longer than 1000 bytes"}};
    auto not_found = [](int id) { return Json{{"id", id}, {"error", "Command nope not found"}}; };
    struct Case {
        std::string name;
        std::string input;
        std::vector<Json> answers;
    };
    const std::vector<Case> cases = {
        {"at the bound",
         sized_request(1, 1000) + "\n" + sized_request(2, 100) + "\n",
         {not_found(1), not_found(2)}},
        {"at the bound, with a CRLF line end",
         sized_request(1, 1000) + "\r\n" + sized_request(2, 100) + "\r\n",
         {not_found(1), not_found(2)}},
        {"one byte past it",
         sized_request(1, 1001) + "\n" + sized_request(2, 100) + "\n",
         {too_long, not_found(2)}},
        {"far past it, and no JSON",
         std::string(3'000'000, '\0') + "\n" + sized_request(2, 100),
         {too_long, not_found(2)}},
        {"two in a row, the second at the end of input without a line end",
         sized_request(1, 5000) + "\n" + sized_request(2, 100) + "\n" + sized_request(3, 1001),
         {too_long, not_found(2), too_long}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto run = testing::run_driver(dir.path(), c.input, {"--max-line-bytes", "1000"});
        EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
        EXPECT_EQ(run.lines, c.answers);
    }
}

// A line whose parsed value would cost more than the requests' budget is refused without being
// built, and the lines after it are answered as ever; a line within it is answered. The budget is
// set to 1 MiB, so that a few hundred kilobytes of empty objects pass it (each costs some 80 bytes
// as a value against its three of text); the default budget is the options' own test.
TEST(DriverInput, ALineWhoseValueWouldPassItsBudgetIsRefused) {
    constexpr std::size_t k_budget = std::size_t(1) << 20;
    const Json refused = {{"id", nullptr},
                          {"error", "invalid request: value larger than 1048576 bytes in memory"}};
    struct Case {
        std::string name;
        std::size_t text_bytes; // of the empty objects under "pad"
        bool refused;
    };
    const std::vector<Case> cases = {
        {"16 KiB of empty objects, within the budget", 16 << 10, false},
        {"256 KiB of empty objects, past it", 256 << 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = "{\"id\":1,\"command\":\"get_system_info\",\"args\":{\"pad\":" +
                           testing::empty_objects(c.text_bytes) + "}}\n";
        TempDir dir;
        auto run = testing::run_driver(dir.path(), line + request_line(2, "nope", Json::object()),
                                       {"--max-value-bytes", std::to_string(k_budget)});
        EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
        ASSERT_EQ(run.lines.size(), 2u) << run.stderr_text;
        if (c.refused)
            EXPECT_EQ(run.lines[0], refused);
        else
            EXPECT_TRUE(run.lines[0].value("id", Json()) == 1 && run.lines[0].contains("ok"))
                << run.lines[0].dump().substr(0, 300);
        EXPECT_EQ(run.lines[1], (Json{{"id", 2}, {"error", "Command nope not found"}}));
    }
}

// A client that stops reading the driver's output, or its standard error, does not hold a stop:
// SIGTERM ends the driver long before it would end by itself (never: its input keeps coming).
TEST(DriverInput, AClientThatStopsReadingDoesNotHoldTheStop) {
    struct Case {
        std::string name;
        testing::DriverOptions::Errors errors;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"standard output unread", testing::DriverOptions::Errors::ToFile,
         request_line(1, "get_system_info", Json::object())},
        {"standard error unread, js_log lines", testing::DriverOptions::Errors::ToUnreadPipe,
         request_line(1, "js_log", {{"msg", std::string(1000, 'x')}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "home");
        testing::DriverOptions options;
        options.errors = c.errors;
        DriverSession driver(dir.path(), options);
        // The driver is up (its stop signals are its own) once it has answered: from then on its
        // output is read no more.
        ASSERT_TRUE(driver.request("get_system_info")) << driver.stderr_text();
        std::thread writer(write_lines, driver.input(), c.line, 0);
        // Long enough for the pipes to fill, the driver's and the writer's.
        std::this_thread::sleep_for(2s);
        auto signalled = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(driver.pid(), SIGTERM), 0);
        EXPECT_EQ(driver.wait_exit(30s, DriverSession::Reading::Nothing), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, testing::k_stop_bound);
        // The driver is gone: the writer's next write fails and it ends; only then is the pipe
        // closed, never under a write that is still going on.
        writer.join();
        driver.close_input();
    }
}

// The files, folders and registry that the lock-waiting commands below could change.
std::map<std::string, std::string> disk_state(const fs::path& dir) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "paper"))
        found[entry.path().string()] = testing::read_text(entry.path());
    found["registry"] = testing::read_text(dir / "data" / "projects.json");
    return found;
}

// A synchronous command waits for the data folder's lock, which another instance holds for as
// long as the test runs. The end of input behind it gives it one second: it then answers
// "Backend is shutting down", the line behind it is refused, the driver exits, and nothing
// changes, also once the lock is free.
TEST(DriverInput, TheEndOfInputBehindACommandWaitingForALockEndsItAndChangesNothing) {
    for (std::string command : {"project_write", "project_register"}) {
        SCOPED_TRACE(command);
        TempDir dir;
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "other");
        testing::write_text(dir / "paper" / "main.tex", "kept");
        DriverSession driver(dir.path());
        Json registered = driver.call("project_register", {{"root", (dir / "paper").string()}});
        ASSERT_TRUE(registered.contains("ok")) << registered.dump();
        std::string id = registered["ok"]["id"];
        auto before = disk_state(dir.path());

        // Held in this process: a holder process would keep the driver's input open.
        auto other_instance = FileLock::acquire(dir / "data");
        ASSERT_TRUE(other_instance) << other_instance.error();
        Json args = command == "project_write"
                        ? Json{{"projectId", id}, {"path", "main.tex"}, {"bytes", {120}}}
                        : Json{{"root", (dir / "other").string()}};
        int waiting = driver.send(command, args);
        EXPECT_FALSE(driver.wait_for_answer(waiting, 500ms));
        int behind = driver.send("project_mutate",
                                 {{"projectId", id}, {"path", "made"}, {"action", "mkdir"}});
        auto closed = std::chrono::steady_clock::now();
        driver.close_input();
        EXPECT_EQ(driver.wait_exit(60s), 0) << driver.stderr_text();
        EXPECT_LT(std::chrono::steady_clock::now() - closed, testing::k_stop_bound);
        for (int id_sent : {waiting, behind}) {
            auto answer = driver.wait_for_answer(id_sent, 0ms);
            ASSERT_TRUE(answer) << id_sent;
            EXPECT_EQ(answer->value("error", Json()), "Backend is shutting down") << answer->dump();
        }
        other_instance = failure("released");
        EXPECT_EQ(disk_state(dir.path()), before);
    }
}

// The shutdown line sent far behind a command waiting for a lock, with many lines between, is
// still read: the waiting command and every line between answer "Backend is shutting down".
TEST(DriverInput, AShutdownLineFarBehindAWaitingCommandIsRead) {
    TempDir dir;
    fs::create_directories(dir / "home");
    testing::write_text(dir / "paper" / "main.tex", "kept");
    DriverSession driver(dir.path());
    Json registered = driver.call("project_register", {{"root", (dir / "paper").string()}});
    ASSERT_TRUE(registered.contains("ok")) << registered.dump();
    std::string id = registered["ok"]["id"];
    testing::FolderLockHolder holder(dir / "data");
    int waiting =
        driver.send("project_write", {{"projectId", id}, {"path", "main.tex"}, {"bytes", {120}}});
    EXPECT_FALSE(driver.wait_for_answer(waiting, 500ms));
    std::vector<int> between;
    for (int i = 0; i < 300; ++i)
        between.push_back(driver.send("get_system_info"));
    driver.send_line("{\"shutdown\":true}");
    auto answer = driver.wait_for_answer(waiting, 20s);
    ASSERT_TRUE(answer) << "the shutdown line was not read";
    EXPECT_EQ(answer->value("error", Json()), "Backend is shutting down") << answer->dump();
    for (int id_sent : between) {
        auto refused = driver.wait_for_answer(id_sent, 20s);
        ASSERT_TRUE(refused) << id_sent;
        EXPECT_EQ(refused->value("error", Json()), "Backend is shutting down") << refused->dump();
    }
    holder.release();
    driver.close_input();
    EXPECT_EQ(driver.wait_exit(), 0);
    EXPECT_EQ(testing::read_text(dir / "paper" / "main.tex"), "kept");
}

// A process at its thread limit (every thread start after the driver's own fails, the start-up's
// too, so that no idle worker is left to take a task): every line is still answered, a
// synchronous command with its value and an asynchronous one with the failure to start its task,
// and the driver ends as usual.
TEST(DriverInput, ThreadStartsThatFailAreAnsweredAsErrors) {
    TempDir dir;
    std::string input;
    constexpr int k_lines = 60;
    for (int i = 0; i < k_lines; ++i)
        input += i % 3 != 2 ? request_line(i, "project_list", {{"projectId", "unknown"}})
                            : request_line(i, "get_system_info", Json::object());
    auto run = testing::run_driver(dir.path(), input, {"--fail-thread-starts", "1"});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), static_cast<std::size_t>(k_lines)) << run.stderr_text;
    for (const auto& line : run.lines) {
        ASSERT_TRUE(line.value("id", Json()).is_number()) << line.dump();
        if (line["id"].get<int>() % 3 == 2) {
            EXPECT_TRUE(line.contains("ok")) << line.dump();
        } else {
            std::string error = line.value("error", Json("")).get<std::string>();
            EXPECT_TRUE(error.starts_with("Failed to start a thread: ")) << line.dump();
        }
    }
}

} // namespace
} // namespace quillora

// The driver's input: flowing without end while a stop signal comes, a batch of writes followed by
// the end of input, lines past the bound.

#include "tests/support/driver_session.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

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
        EXPECT_EQ(driver.wait_exit(2s), 0) << driver.stderr_text();
        writer.join(); // the driver is gone: the next write fails
    }
}

// The end of input comes after every line read before it has started, so that 10,000 quick
// synchronous writes sent at once are all carried out.
TEST(DriverInput, EveryWriteSentBeforeTheEndOfInputIsCarriedOut) {
    TempDir dir;
    fs::create_directories(dir / "paper");
    auto registered = testing::run_driver(
        dir.path(), request_line(0, "project_register", {{"root", (dir / "paper").string()}}));
    ASSERT_EQ(registered.lines.size(), 1u) << registered.stderr_text;
    std::string id = registered.lines[0]["ok"]["id"];
    constexpr int k_writes = 10'000;
    std::string input;
    for (int i = 0; i < k_writes; ++i) {
        std::string text = std::to_string(i);
        input +=
            request_line(i, "project_write",
                         {{"projectId", id},
                          {"path", "f/" + text + ".tex"},
                          {"bytes", Json(std::vector<std::uint8_t>(text.begin(), text.end()))}});
    }
    auto run = testing::run_driver(dir.path(), input, {}, testing::EndOfInput::Stops);
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    int written = 0;
    for (const auto& line : run.lines)
        written += line.contains("ok") ? 1 : 0;
    EXPECT_EQ(written, k_writes) << (run.lines.empty() ? Json() : run.lines.back()).dump();
    int found = 0;
    for (int i = 0; i < k_writes; ++i)
        found += testing::read_text(dir / "paper" / "f" / (std::to_string(i) + ".tex")) ==
                 std::to_string(i);
    EXPECT_EQ(found, k_writes);
}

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

} // namespace
} // namespace quillora

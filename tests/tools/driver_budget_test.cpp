// The memory the driver's requests hold together: requests in flight keep only the arguments
// their commands read, held against one budget, and a line that would pass what is left is
// refused at once, with a message that says so and never quotes the line.

#include "tests/support/driver_session.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::DriverSession;
using testing::TempDir;

// A loopback port that takes connections and never answers: nothing accepts them, the kernel
// keeps them waiting, and a request sent there waits until the driver's shutdown ends it.
class SilentListener {
  public:
    SilentListener() {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_socket, 1024) != 0 ||
            ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() {
        if (m_socket >= 0)
            ::close(m_socket);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    bool listening() const { return m_port != 0; }
    // Whether a connection came within `bound` (it waits, never taken, in the backlog).
    bool connected_within(std::chrono::milliseconds bound) const {
        pollfd watched{m_socket, POLLIN, 0};
        return ::poll(&watched, 1, static_cast<int>(bound.count())) == 1;
    }

  private:
    int m_socket = -1;
    int m_port = 0;
};

// 8 MiB lines, and 8 MiB for the values of the requests in flight (--max-value-bytes):
// the cases below pass that budget many times over with a few megabytes each.
constexpr std::size_t k_mib = std::size_t(1) << 20;
constexpr std::size_t k_line_bound = 8 * k_mib;
constexpr std::size_t k_budget = 8 * k_mib;
const std::string k_budget_text = std::to_string(k_budget);

// The request line {"id", "command", "args"} whose args hold `args` and the string `long_value`
// under `key`. The long value (plain letters, which need no escaping) goes into the text as it
// is, never through a JSON node: the test's share of the work stays small beside the driver's.
std::string budget_request_line(int id, const std::string& command, const Json& args,
                                const std::string& key, const std::string& long_value) {
    Json marked = args;
    marked[key] = "\x01";
    auto text = Json{{"id", id}, {"command", command}, {"args", marked}}.dump();
    const std::string mark = "\"\\u0001\"";
    auto at = text.find(mark);
    // One block for the line, the long value copied once into it.
    std::string line;
    line.reserve(text.size() + long_value.size());
    line.append(text, 0, at).append(1, '"').append(long_value).append(1, '"');
    line.append(text, at + mark.size());
    return line;
}

bool is_refusal(const Json& line) {
    return line.contains("id") && line["id"].is_null() && line.contains("error");
}

// A driver whose requests to the silent server wait until its shutdown, with 8 MiB lines and
// an 8 MiB budget for the values of the requests in flight. With `whole`, the process's memory
// whole is lowered to it.
struct WaitingDriver {
    static testing::DriverOptions options(const TempDir& dir, std::size_t whole) {
        std::filesystem::create_directories(dir / "home");
        testing::DriverOptions options;
        options.flags = {"--max-line-bytes", std::to_string(k_line_bound), "--max-value-bytes",
                         std::to_string(k_budget)};
        for (const auto& name : testing::proxy_variables())
            options.unset.push_back(name);
        // The silent server's requests end only at the shutdown, however long a loaded machine
        // takes to send the lines: no stall ends one (and gives its budget back) before the test
        // stops them.
        options.environment.emplace_back("QUILLORA_SYNC_STALL_MS", "86400000");
        if (whole != 0)
            options.environment.emplace_back("QUILLORA_MEMORY_WHOLE_BYTES", std::to_string(whole));
        return options;
    }
    explicit WaitingDriver(std::size_t whole = 0) : driver(dir.path(), options(dir, whole)) {}

    // The lines refused so far.
    std::size_t refusals() const {
        std::size_t count = 0;
        for (const auto& line : driver.lines())
            count += is_refusal(line) ? 1 : 0;
        return count;
    }

    // Stops the driver with the shutdown line: every request of `sent` has its answer but the
    // `refused` ones, which never had one, and the driver exits 0. (The end of input stops them
    // too, but writes only the answers that come within its deadline, which a loaded machine may
    // pass.) Every line has been parsed: the refusals are all in.
    void expect_all_answered_at_the_shutdown(const std::vector<int>& sent, std::size_t refused) {
        std::set<int> unanswered(sent.begin(), sent.end());
        driver.send_line("{\"shutdown\":true}");
        auto last = driver.wait_for(
            [&](const Json& line) {
                if (line.contains("id") && line["id"].is_number_integer() &&
                    (line.contains("ok") || line.contains("error")))
                    unanswered.erase(line["id"].get<int>());
                return unanswered.size() == refused;
            },
            60s);
        EXPECT_TRUE(last) << unanswered.size() << " unanswered, " << refused << " refused";
        EXPECT_FALSE(unanswered.contains(sent[0]));
        EXPECT_FALSE(unanswered.contains(sent[1]));
        driver.close_input();
        EXPECT_EQ(driver.wait_exit(60s), 0) << driver.stderr_text();
    }

    SilentListener server;
    TempDir dir;
    DriverSession driver;
};

// Requests in flight hold nothing of what their commands do not read: three requests with 5 MiB
// each, waiting together, 15 MiB sent past the budget, and none is refused. (Were each line held
// while its request waits, the second would be refused.) The room each listing takes for the reply
// of the silent server fills the process's whole many times over, and the 5 MiB lines, longer
// than what the reader keeps, still go: input never waits for the room of a peer that has not
// begun to answer (were it to, the first long line would wait until the shutdown, and every
// line after it, the shutdown line too). A first listing without a pad holds its room before
// the long lines come: its connection reaches the server only once the room is taken.
TEST(DriverBudget, RequestsInFlightHoldNothingTheirCommandsDoNotRead) {
    WaitingDriver waiting(48 * k_mib);
    auto& driver = waiting.driver;
    ASSERT_TRUE(waiting.server.listening());
    ASSERT_TRUE(driver.request("get_system_info")) << driver.stderr_text();
    const std::string pad(5 * k_mib, 'p');
    std::vector<int> sent = {999};
    driver.send_line(Json{{"id", 999},
                          {"command", "quillora_list_projects"},
                          {"args", {{"serverUrl", waiting.server.url()}, {"apiKey", "key"}}}}
                         .dump());
    // A bound that only ends a hung driver.
    ASSERT_TRUE(waiting.server.connected_within(600s)) << driver.stderr_text();
    for (int i = 0; i < 3; ++i) {
        // Ids apart from the session's own.
        sent.push_back(1000 + i);
        driver.send_line(budget_request_line(
            sent.back(), "quillora_list_projects",
            {{"serverUrl", waiting.server.url()}, {"apiKey", "key"}}, "pad", pad));
    }
    auto answer = driver.request("get_system_info", Json::object(), 600s);
    ASSERT_TRUE(answer) << driver.stderr_text();
    EXPECT_EQ(waiting.refusals(), 0u);
    EXPECT_FALSE(driver.wait_for_answer(sent.front(), 0ms)) << "the request did not wait";
    waiting.expect_all_answered_at_the_shutdown(sent, 0);
}

// Eighty requests with a 120 KiB key, which the command reads (and a request may carry): held
// while they wait for the server, about 68 of them fill the budget. The lines past that are
// refused at once, not held back, with a message that says why and never quotes the line.
TEST(DriverBudget, RequestsInFlightHoldWhatTheyReadAndTheLineThatWouldPassItIsRefused) {
    WaitingDriver waiting;
    auto& driver = waiting.driver;
    ASSERT_TRUE(waiting.server.listening());
    ASSERT_TRUE(driver.request("get_system_info")) << driver.stderr_text();
    const std::string key(120u << 10, 'k');
    constexpr int k_keyed = 80;
    std::vector<int> sent;
    for (int i = 0; i < k_keyed; ++i) {
        sent.push_back(2000 + i);
        driver.send_line(budget_request_line(sent.back(), "quillora_list_projects",
                                             {{"serverUrl", waiting.server.url()}}, "apiKey", key));
    }
    // Bounds that only end a hung driver: the lines come as fast as a loaded machine parses them.
    auto refused = driver.wait_for(is_refusal, 600s);
    ASSERT_TRUE(refused) << driver.stderr_text();
    std::string message = (*refused)["error"];
    EXPECT_TRUE(message.starts_with("invalid request: value larger than " + k_budget_text +
                                    " bytes in memory (requests in flight hold "))
        << message.substr(0, 300);
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message.substr(0, 300);
    EXPECT_EQ(message.find("kkkk"), std::string::npos);
    EXPECT_LT(message.size(), 300u);
    // A short request behind them runs at once; the refused ones are those past the budget.
    auto answer = driver.request("get_system_info", Json::object(), 600s);
    ASSERT_TRUE(answer) << driver.stderr_text();
    EXPECT_TRUE(answer->contains("ok")) << answer->dump().substr(0, 300);
    EXPECT_GE(waiting.refusals(), 1u);
    EXPECT_LE(waiting.refusals(), 20u);
    EXPECT_FALSE(driver.wait_for_answer(sent.front(), 0ms));
    waiting.expect_all_answered_at_the_shutdown(sent, waiting.refusals());
}

// A line refused for what stands in it (a string without its end, a number out of range, a
// control character at the end of a long string, a key without its ":") is refused by its cause
// and place: the message never quotes the line, however long the token. Tokens of 4 MiB, near
// their line's bound, are thousands of times longer than a message may be.
TEST(DriverBudget, ARefusalNamesThePlaceAndNeverQuotesTheLine) {
    constexpr std::size_t k_short_line_bound = std::size_t(4) << 20;
    TempDir dir;
    const std::string head = "{\"id\":1,\"command\":\"js_log\",\"args\":{\"msg\":";
    const std::string zs(k_short_line_bound - 200, 'z');
    const std::string digits = "1" + std::string(k_short_line_bound - 200, '0');
    struct Case {
        std::string line;
        std::string starts;
    };
    const std::vector<Case> cases = {
        {head + "\"" + zs, "invalid request: "},
        {head + digits + "}}", "invalid request: "},
        {head + "\"" + zs + "\u0001\"}}", "invalid request: "},
        {head + "\"zz\"," + "\"" + zs + "\" 1}}", "invalid request: "},
    };
    std::string input;
    for (const auto& c : cases)
        input += c.line + "\n";
    auto run = testing::run_driver(dir.path(), input,
                                   {"--max-line-bytes", std::to_string(k_short_line_bound)});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), cases.size()) << run.stderr_text;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        std::string message = run.lines[i].value("error", "");
        EXPECT_TRUE(message.starts_with(cases[i].starts)) << message.substr(0, 300);
        EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message.substr(0, 300);
        EXPECT_EQ(message.find("zzz"), std::string::npos);
        EXPECT_EQ(message.find("0000000"), std::string::npos);
        EXPECT_LT(message.size(), 300u);
    }
}

} // namespace
} // namespace quillora

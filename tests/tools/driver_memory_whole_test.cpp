// The driver held to a memory limit while several inputs arrive together: listings of the web
// service read at once, each taking room in the process's one account before its body is kept,
// and a request line that grows past what the limit lets the reader hold. Each is answered (an
// error where it cannot be had), once, and the driver goes on answering.
//
// By default the listings are a few megabytes, the driver's bound on a peer's JSON is lowered
// through QUILLORA_PEER_JSON_BYTES and its stated whole through QUILLORA_MEMORY_WHOLE_BYTES, so
// that the account's waits are reached quickly under the sanitizers. QUILLORA_HOSTILE_FULL_SIZES=1
// runs sixteen listings of 64 MiB against the stated bounds instead (minutes under the
// sanitizers).

#include "tests/core/sync/sync_fixture.hpp"
#include "tests/support/agent_support.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/memory_limit.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DriverSession;
using testing::FakeSyncServer;
using testing::TempDir;

constexpr std::size_t k_whole_mib = std::size_t(1) << 20;
constexpr auto k_whole_slow = 600s;

bool whole_full_sizes() {
    const char* full = std::getenv("QUILLORA_HOSTILE_FULL_SIZES");
    return full && std::string(full) == "1";
}

// A listing body of `element` repeated, comma-separated, to about `bytes` bytes, in an array.
Json flat_array(const std::string& element, std::size_t bytes) {
    std::size_t count = (bytes - 1) / (element.size() + 1);
    return Json::array(
        {Json::array({"[", 1}), Json::array({element, count, ","}), Json::array({"]", 1})});
}

// Sixteen listings sent together, each costing past the bound on a peer's value, are all refused
// for their cost within the driver's limit: without one account for the process they held about
// sixteen times what one does at once, past the limit.
TEST(DriverMemoryWhole, SixteenListingsAtOnceStayWithinTheWhole) {
    constexpr int k_listings = 16;
    const bool full = whole_full_sizes();
    // Full: 64 MiB listings, the stated 256 MiB bound and 1 GiB whole, under 2 GiB; each listing
    // held about 320 MiB, sixteen of them over 3 GiB. Quick: 4 MiB listings, an 8 MiB bound and
    // a 48 MiB whole, under 320 MiB (of which the driver's own start takes about 215 MiB under
    // the sanitizers); within the whole the driver stays near 255 MiB, while with a whole that
    // never waits (the stated one) the listings read at once take it past 320 MiB.
    const std::size_t listing = full ? 64 * k_whole_mib : 4 * k_whole_mib;
    const std::size_t bound = full ? 256 * k_whole_mib : 8 * k_whole_mib;
    const std::size_t whole = 48 * k_whole_mib;
    const std::size_t limit_mib = full ? 2048 : 320;
    TempDir dir;
    FakeSyncServer server(dir / "server");
    server.set_faults({{"paged", {{"generated", flat_array("{}", listing)}}}});
    auto options = testing::memory_limited(limit_mib);
    if (!full) {
        options.environment.emplace_back("QUILLORA_PEER_JSON_BYTES", std::to_string(bound));
        options.environment.emplace_back("QUILLORA_MEMORY_WHOLE_BYTES", std::to_string(whole));
    }
    DriverSession driver(dir.path(), options);
    const Json args = {{"serverUrl", server.url()}, {"apiKey", "test-key"}};
    std::vector<int> ids;
    for (int i = 0; i < k_listings; ++i)
        ids.push_back(driver.send("quillora_list_projects", args));
    const std::string refused = "invalid project page response: value larger than " +
                                std::to_string(bound) + " bytes in memory";
    for (int id : ids) {
        SCOPED_TRACE(id);
        auto answer = driver.wait_for_answer(id, k_whole_slow);
        ASSERT_TRUE(answer) << driver.stderr_text();
        ASSERT_TRUE(answer->contains("error")) << answer->dump().substr(0, 300);
        EXPECT_EQ((*answer)["error"]["message"], refused) << answer->dump().substr(0, 300);
    }
    // Still answering, the same command included.
    server.set_faults(Json::object());
    auto again = driver.request("quillora_list_projects", args, k_whole_slow);
    ASSERT_TRUE(again) << driver.stderr_text();
    EXPECT_EQ((*again)["ok"], Json::array()) << again->dump();
    driver.close_input();
    EXPECT_EQ(driver.wait_exit(60s), 0) << driver.stderr_text();
}

// A request line under an address-space limit of 768 MiB: the reader takes room as the line
// grows (it took the whole 256 MiB line bound at once, failed, and answered the same error
// without end, reading nothing more). Each line is answered once and the next request is
// answered as ever. Under AddressSanitizer the limit is on the resident size instead. One ctest
// entry per size (the message logged, in MiB).
class DriverMemoryWholeLine : public ::testing::TestWithParam<std::size_t> {};

TEST_P(DriverMemoryWholeLine, ARequestLineUnderAnAddressSpaceLimitIsAnsweredOnce) {
    const std::size_t bytes = GetParam() * k_whole_mib;
    TempDir dir;
    DriverSession driver(dir.path(), testing::memory_limited(768));
    // The line as text: letters need no escaping, and the test's dump of them would cost more
    // than the driver's reading under the sanitizers.
    std::string line = R"({"args":{"msg":")";
    line.reserve(line.size() + bytes + 32);
    line.append(bytes, 'x').append(R"("},"command":"js_log","id":1000})");
    driver.send_line(line);
    auto next = driver.request("nope", Json::object(), k_whole_slow);
    ASSERT_TRUE(next) << driver.stderr_text();
    EXPECT_EQ((*next)["error"], "Command nope not found");
    // The long line had one answer, before the next one's: its own, or a refusal.
    std::size_t answers = 0;
    for (const auto& line : driver.lines())
        if (line.contains("id") && (line["id"] == 1000 || line["id"].is_null()))
            ++answers;
    EXPECT_EQ(answers, 1u);
    driver.close_input();
    EXPECT_EQ(driver.wait_exit(60s), 0) << driver.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(DriverMemoryWhole, DriverMemoryWholeLine,
                         ::testing::Values(std::size_t(8), std::size_t(64)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::to_string(info.param) + "MiB";
                         });

// A skill's content is answered within the whole at its escaped size: a file whose escapes would
// take more is refused before its answer is made (a zero byte takes six), naming the file and
// its sizes; one that fits is answered whole.
TEST(DriverMemoryWhole, ASkillFileIsAnsweredWithinTheWholeAtItsEscapedSize) {
    constexpr std::size_t k_whole = 4 * k_whole_mib;
    struct Case {
        std::string name;
        std::string content;
        Json answer; // an error's text follows the file's path
    };
    const std::vector<Case> cases = {
        {"1 MiB of zero bytes, 6 MiB escaped",
         std::string(k_whole_mib, '\0'),
         {{"error", " (1048576 bytes, 6291458 bytes as an answer): larger than the 4194304 bytes "
                    "the program may hold"}}},
        {"1 MiB of text", std::string(k_whole_mib, 's'), {{"ok", std::string(k_whole_mib, 's')}}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.answer.contains("error"))
            c.answer["error"] = "Failed to read SKILL.md: " +
                                (dir / "home/.agents/skills/large/SKILL.md").string() +
                                c.answer["error"].get<std::string>();
        testing::write_text(dir / "home/.agents/skills/large/SKILL.md", c.content);
        testing::DriverOptions options;
        options.environment.emplace_back("QUILLORA_MEMORY_WHOLE_BYTES", std::to_string(k_whole));
        DriverSession driver(dir.path(), options);
        auto answer = driver.request("get_skill_content", {{"skillFolder", "large"}});
        ASSERT_TRUE(answer) << driver.stderr_text();
        answer->erase("id");
        EXPECT_EQ(*answer, c.answer) << answer->dump().substr(0, 300);
        EXPECT_EQ((*driver.request("nope"))["error"], "Command nope not found");
    }
}

// While the agent has stopped halfway through a long line, the room its reader's buffer holds is
// counted, but the driver's input and its answers do not wait for the agent to go on: a request
// line and a skill's text, each taking more than the whole leaves beside that buffer, are
// answered at once.
TEST(DriverMemoryWhole, AnAgentStoppedHalfwayThroughALineHoldsUpNeitherInputNorAnswers) {
    constexpr std::size_t k_whole = 16 * k_whole_mib;
    constexpr std::size_t k_large = 12 * k_whole_mib;
    TempDir dir;
    testing::FakeAgent fake(dir / "fake");
    auto steps = testing::initialize_steps();
    steps.push_back({{"expect", "account/logout"}});
    steps.push_back({{"send_unended", 6 * k_whole_mib}});
    steps.push_back({{"touch", (dir / "halfway").string()}});
    fake.script(steps);
    testing::write_text(dir / "data" / "codex-path.txt", testing::FakeAgent::program().string());
    // A skill's text is read with room for its answer beside it: 14 MiB for 7 MiB.
    const std::string skill(7 * k_whole_mib, 's');
    testing::write_text(dir / "home/.agents/skills/large/SKILL.md", skill);
    testing::DriverOptions options;
    options.environment.emplace_back("QUILLORA_MEMORY_WHOLE_BYTES", std::to_string(k_whole));
    options.environment.emplace_back("QUILLORA_FAKE_AGENT_SCRIPT", fake.script_path.string());
    DriverSession driver(dir.path(), options);
    // The agent's reply stops 6 MiB in (its reader's buffer has grown to 8 MiB once the agent
    // has written it all), and its request waits for the rest.
    (void)driver.send("codex_account", {{"action", "logout"}});
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir / "halfway"); }, k_whole_slow))
        << driver.stderr_text();
    const std::string log_line =
        Json{{"id", 1002}, {"command", "js_log"}, {"args", {{"msg", std::string(k_large, 'l')}}}}
            .dump() +
        "\n";
    std::thread writer([&] {
        for (std::size_t at = 0; at < log_line.size();) {
            ssize_t count = ::write(driver.input(), log_line.data() + at, log_line.size() - at);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return;
            at += static_cast<std::size_t>(count);
        }
    });
    auto logged = driver.wait_for_answer(1002, k_whole_slow);
    if (!logged) // a hang guard only: the stop ends the writer's wait
        (void)driver.stop(DriverSession::Stop::Term);
    writer.join();
    ASSERT_TRUE(logged) << "the request line waited for the agent's unfinished line";
    EXPECT_TRUE(logged->contains("ok")) << logged->dump().substr(0, 300);
    auto read = driver.request("get_skill_content", {{"skillFolder", "large"}}, k_whole_slow);
    ASSERT_TRUE(read) << driver.stderr_text();
    ASSERT_TRUE(read->contains("ok")) << read->dump().substr(0, 300);
    EXPECT_TRUE((*read)["ok"] == skill);
    driver.close_input();
    EXPECT_EQ(driver.wait_exit(k_whole_slow), 0) << driver.stderr_text();
}

// A long request line comes while an answer the client does not read holds the account: the
// reader waits for room (input waits in the pipe, never beside the answer past the whole), and
// neither the wait nor the unread answer holds up a stop; a client that reads on gets both
// answers, the line taken once the answer's room is given back.
enum class ThenTheClient { Terms, EndsItsInput, ReadsOn };

class DriverMemoryWholeUnreadAnswer : public ::testing::TestWithParam<ThenTheClient> {};

TEST_P(DriverMemoryWholeUnreadAnswer, ALongLineWaitsForRoomAnUnreadAnswerHoldsAndTheStopStillEnds) {
    using Then = ThenTheClient;
    const Then then = GetParam();
    // A line past what the reader keeps (4 MiB) whose rest fits in a 1 MiB pipe while it waits.
    const std::string log_line =
        Json{{"id", 1002},
             {"command", "js_log"},
             {"args", {{"msg", std::string(4 * k_whole_mib + k_whole_mib / 2, 'l')}}}}
            .dump() +
        "\n";
    testing::HangAlarm alarm(600);
    TempDir dir;
    fs::create_directories(dir / "home");
    testing::write_text(dir / "paper" / "large.bin", std::string(2 * k_whole_mib, 'a'));
    testing::DriverOptions options;
    options.environment = {{"QUILLORA_MEMORY_WHOLE_BYTES", std::to_string(6 * k_whole_mib)}};
    DriverSession driver(dir.path(), options);
    Json registered = driver.call("project_register", {{"root", (dir / "paper").string()}});
    ASSERT_TRUE(registered.contains("ok")) << registered.dump();
    std::string id = registered["ok"]["id"];
    ASSERT_GE(::fcntl(driver.input(), F_SETPIPE_SZ, static_cast<int>(k_whole_mib)),
              static_cast<int>(k_whole_mib));
    // Its answer (about 6 MiB of text) fills the output, which is not read for now: the
    // room of its 2 MiB stays held, and the reader's 4 MiB beside it leave no room for more.
    driver.send_line(Json{{"id", 1001},
                          {"command", "project_read"},
                          {"args", {{"projectId", id}, {"path", "large.bin"}}}}
                         .dump());
    std::thread writer([&] {
        for (std::size_t at = 0; at < log_line.size();) {
            ssize_t count = ::write(driver.input(), log_line.data() + at, log_line.size() - at);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return;
            at += static_cast<std::size_t>(count);
        }
    });
    if (then == Then::ReadsOn) {
        auto read = driver.wait_for_answer(1001, k_whole_slow);
        ASSERT_TRUE(read) << driver.stderr_text();
        EXPECT_TRUE(read->contains("ok"));
        auto logged = driver.wait_for_answer(1002, k_whole_slow);
        ASSERT_TRUE(logged) << driver.stderr_text();
        EXPECT_TRUE(logged->contains("ok")) << logged->dump().substr(0, 300);
        writer.join();
        auto next = driver.request("nope");
        ASSERT_TRUE(next);
        EXPECT_EQ((*next)["error"], "Command nope not found");
        driver.close_input();
        EXPECT_EQ(driver.wait_exit(60s), 0) << driver.stderr_text();
        return;
    }
    // The whole line is written once the rest fits in the pipe.
    writer.join();
    (void)driver.stop(then == Then::Terms ? DriverSession::Stop::Term
                                          : DriverSession::Stop::InputEnd);
    // A bound that only ends a hung driver: the stop's deadline ends it long before.
    EXPECT_EQ(driver.wait_exit(k_whole_slow, DriverSession::Reading::Nothing), 0)
        << driver.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Then, DriverMemoryWholeUnreadAnswer,
                         ::testing::Values(ThenTheClient::Terms, ThenTheClient::EndsItsInput,
                                           ThenTheClient::ReadsOn),
                         [](const auto& info) {
                             switch (info.param) {
                             case ThenTheClient::Terms:
                                 return std::string("sigterm");
                             case ThenTheClient::EndsItsInput:
                                 return std::string("end_of_input");
                             case ThenTheClient::ReadsOn:
                                 return std::string("client_reads_on");
                             }
                             return std::string("unknown");
                         });

// A shutdown line sent behind a long line that waits for room, while the client reads none of
// the answers whose room it waits for: the shutdown is heard (it waited with the line until a
// signal or the end of input). The long line, which would not have been started after the
// shutdown, is refused, and the answers come once the client reads.
TEST(DriverMemoryWhole, AShutdownLineBehindALongLineWaitingForRoomIsHeard) {
    const std::string long_line =
        Json{{"id", 1102},
             {"command", "js_log"},
             {"args", {{"msg", std::string(4 * k_whole_mib + k_whole_mib / 2, 'l')}}}}
            .dump() +
        "\n";
    const std::string sent = long_line + "{\"shutdown\":true}\n";
    testing::HangAlarm alarm(600);
    TempDir dir;
    fs::create_directories(dir / "home");
    testing::write_text(dir / "paper" / "large.bin", std::string(2 * k_whole_mib, 'a'));
    testing::DriverOptions options;
    options.environment = {{"QUILLORA_MEMORY_WHOLE_BYTES", std::to_string(6 * k_whole_mib)}};
    // The folder where the driver notes that its backend's shutdown has begun (the step named
    // is never reached).
    options.flags = {"--pause-at", "no-such-step", "--pause-folder", (dir / "pause").string()};
    fs::create_directories(dir / "pause");
    DriverSession driver(dir.path(), options);
    Json registered = driver.call("project_register", {{"root", (dir / "paper").string()}});
    ASSERT_TRUE(registered.contains("ok")) << registered.dump();
    std::string id = registered["ok"]["id"];
    ASSERT_GE(::fcntl(driver.input(), F_SETPIPE_SZ, static_cast<int>(k_whole_mib)),
              static_cast<int>(k_whole_mib));
    // Its answer, unread, holds the room the long line waits for.
    driver.send_line(Json{{"id", 1101},
                          {"command", "project_read"},
                          {"args", {{"projectId", id}, {"path", "large.bin"}}}}
                         .dump());
    std::thread writer([&] {
        for (std::size_t at = 0; at < sent.size();) {
            ssize_t count = ::write(driver.input(), sent.data() + at, sent.size() - at);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return;
            at += static_cast<std::size_t>(count);
        }
    });
    writer.join();
    // A bound that only ends a hung driver.
    EXPECT_TRUE(
        testing::eventually([&] { return fs::exists(dir / "pause" / "stopping"); }, k_whole_slow))
        << driver.stderr_text();
    auto read = driver.wait_for_answer(1101, k_whole_slow);
    ASSERT_TRUE(read) << driver.stderr_text();
    EXPECT_TRUE(read->contains("ok"));
    auto refused = driver.wait_for(
        [](const Json& line) { return line.contains("id") && line["id"].is_null(); }, k_whole_slow);
    ASSERT_TRUE(refused) << driver.stderr_text();
    const std::string message = (*refused)["error"];
    EXPECT_TRUE(message.starts_with("invalid request: a line of more than "))
        << message.substr(0, 300);
    EXPECT_TRUE(message.ends_with(" bytes could not be held: Backend is shutting down"))
        << message.substr(0, 300);
    EXPECT_FALSE(driver.wait_for_answer(1102, 0ms));
    driver.close_input();
    EXPECT_EQ(driver.wait_exit(60s), 0) << driver.stderr_text();
}

// A skill fetched from the published set is answered within the whole the same way: a text whose
// answer would pass it is refused before the answer is made, naming the command's text.
TEST(DriverMemoryWhole, AFetchedSkillIsAnsweredWithinTheWholeAtItsEscapedSize) {
    constexpr std::size_t k_whole = 4 * k_whole_mib;
    struct Case {
        std::string name;
        std::string content;
        Json answer;
    };
    const std::vector<Case> cases = {
        {"1 MiB of zero bytes, 6 MiB escaped",
         std::string(k_whole_mib, '\0'),
         {{"error", "get_skill_content's text (1048576 bytes, 6291458 bytes as an answer): larger "
                    "than the 4194304 bytes the program may hold"}}},
        {"1 MiB of text", std::string(k_whole_mib, 's'), {{"ok", std::string(k_whole_mib, 's')}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LoopbackServer server;
        server.server().Get("/raw/fetched/SKILL.md",
                            [&c](const httplib::Request&, httplib::Response& response) {
                                response.set_content(c.content, "text/markdown");
                            });
        server.start();
        TempDir dir;
        testing::DriverOptions options;
        options.environment.emplace_back("QUILLORA_MEMORY_WHOLE_BYTES", std::to_string(k_whole));
        options.environment.emplace_back("QUILLORA_SKILLS_RAW_BASES",
                                         server.url("/raw") + " " + server.url("/other"));
        options.unset = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                         "http_proxy",  "ALL_PROXY",   "all_proxy"};
        DriverSession driver(dir.path(), options);
        auto answer = driver.request("get_skill_content", {{"skillFolder", "fetched"}});
        ASSERT_TRUE(answer) << driver.stderr_text();
        answer->erase("id");
        EXPECT_EQ(*answer, c.answer) << answer->dump().substr(0, 300);
        EXPECT_EQ((*driver.request("nope"))["error"], "Command nope not found");
    }
}

} // namespace
} // namespace quillora

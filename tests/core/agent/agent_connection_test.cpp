#include "core/agent/agent_connection.hpp"
#include "core/agent/agent_status.hpp"
#include "core/backend/lifecycle.hpp"
#include "platform/runtime/memory_account.hpp"
#include "shell/host_messages.hpp"
#include "tests/support/agent_support.hpp"
#include "tests/support/stated_whole.hpp"
#include "tests/support/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::initialize_steps;
using testing::TempDir;

std::vector<Json> with_initialize(std::vector<Json> steps) {
    auto all = initialize_steps();
    all.insert(all.end(), steps.begin(), steps.end());
    return all;
}

// A backend whose agent is the fake, with short limits.
struct FakeAgentTest : ::testing::Test {
    FakeAgentTest() : test(dir.path()), fake(dir / "fake") {
        testing::write_text(dir / "data" / "codex-path.txt", FakeAgent::program().string());
        test.backend->agent.limits.request_timeout = 30s;
        test.backend->agent.limits.interrupt_limit = 500ms;
        fake.use();
    }
    ~FakeAgentTest() override { shutdown_backend(test.backend); }

    std::shared_ptr<AgentConnection> connect(std::vector<Json> steps) {
        fake.script(with_initialize(std::move(steps)));
        auto client = start_app_server(test.backend);
        EXPECT_TRUE(client) << client.error();
        return client ? *client : nullptr;
    }

    std::vector<Json> codex_events() const { return testing::codex_events(*test.sink); }

    // Waits until the reader has emitted "connection/closed" (the limit is a hang guard only).
    bool wait_closed(std::chrono::milliseconds limit = 60s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& value : codex_events())
                if (value.value("method", "") == "connection/closed")
                    return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    TempDir dir;
    testing::TestBackend test;
    FakeAgent fake;
};

TEST_F(FakeAgentTest, InitializeTakesIdOneAndLaterRequestsCountUp) {
    auto client = connect({{{"expect", "first"}},
                           {{"reply", {{"n", 1}}}},
                           {{"expect", "second"}},
                           {{"reply_error", nullptr}},
                           {{"expect", "third"}},
                           {{"send_raw", R"({"id":$ID})"}}});
    ASSERT_TRUE(client);
    EXPECT_EQ(agent_request(*client, "first", Json::object())->value, (Json{{"n", 1}}));
    EXPECT_EQ(agent_request(*client, "second", Json::array()).error(), "null");
    EXPECT_EQ(agent_request(*client, "third", nullptr)->value, Json());

    auto received = fake.received();
    ASSERT_GE(received.size(), 5u);
    EXPECT_EQ(received[0],
              (Json{{"id", 1},
                    {"method", "initialize"},
                    {"params",
                     {{"capabilities", Json::object()},
                      {"clientInfo",
                       {{"name", "quillora"}, {"title", "Quillora"}, {"version", "0.1.0"}}}}}}));
    EXPECT_EQ(received[1], (Json{{"method", "initialized"}}));
    EXPECT_EQ(received[2], (Json{{"id", 2}, {"method", "first"}, {"params", Json::object()}}));
    EXPECT_EQ(received[3]["id"], 3);
    EXPECT_EQ(received[4]["params"], Json());
    // The slot holds the connection; a second start reuses it.
    EXPECT_EQ(start_app_server(test.backend)->get(), client.get());
}

TEST_F(FakeAgentTest, LinesThatAreNotRepliesToThisRequestAreIgnored) {
    const std::vector<std::string> ignored = {
        "",
        "plain text",
        "{\"id\": 2, \"result\"",
        R"({"id":"2","result":"text id"})",
        R"({"id":-1,"result":"negative"})",
        R"({"id":2.5,"result":"fraction"})",
        R"({"id":18446744073709551616,"result":"too large"})",
        R"({"id":99,"result":"unknown"})",
    };
    std::vector<Json> steps = {{{"expect", "ask"}}};
    for (const auto& line : ignored)
        steps.push_back({{"send_raw", line}});
    steps.push_back({{"send_deep", 100000}});
    steps.push_back({{"reply", "answer"}});
    auto client = connect(steps);
    ASSERT_TRUE(client);
    auto answer = agent_request(*client, "ask", Json::object());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->value, "answer");
    EXPECT_TRUE(codex_events().empty());
}

TEST_F(FakeAgentTest, AHugeReplyIsDeliveredWhole) {
    // Parsing 64 MiB under the sanitizers of a loaded machine can take a minute.
    test.backend->agent.limits.request_timeout = 500s;
    auto client = connect({{{"expect", "big"}}, {{"reply_big", 64 << 20}}});
    ASSERT_TRUE(client);
    auto reply = agent_request(*client, "big", Json::object());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->value.get_ref<const std::string&>().size(), std::size_t{64} << 20);
}

// A reply's value keeps the room it holds in the process's memory account while its requester,
// or whoever it hands it on to, holds it, and gives it back when the last holder lets it go.
TEST_F(FakeAgentTest, AReplyKeepsItsRoomUntilItsLastHolderLetsItGo) {
    constexpr std::size_t k_text = std::size_t(4) << 20;
    auto client = connect(
        {{{"expect", "sync"}}, {{"reply", true}}, {{"expect", "big"}}, {{"reply_big", k_text}}});
    ASSERT_TRUE(client);
    ASSERT_TRUE(agent_request(*client, "sync", Json::object()));
    auto& account = MemoryAccount::process();
    const std::size_t before = account.counted();
    auto reply = agent_request(*client, "big", Json::object());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->value.get_ref<const std::string&>().size(), k_text);
    EXPECT_GE(account.counted(), before + k_text);
    KeptWhileWritten handed_on = reply->room;
    *reply = AgentReply{};
    EXPECT_GE(account.counted(), before + k_text);
    handed_on.reset();
    EXPECT_EQ(account.counted(), before);
}

// A request the agent makes is kept for the front end's answer with the room its copy holds,
// until it is resolved; an error reply's text is handed to its requester and its room goes back.
TEST_F(FakeAgentTest, KeptRequestsAndErrorRepliesHoldTheirRoomUntilTheyGo) {
    constexpr std::size_t k_text = std::size_t(4) << 20;
    auto client = connect({
        {{"expect", "warm"}},
        {{"reply", true}},
        {{"expect", "keep"}},
        {{"send",
          {{"id", 7},
           {"method", "item/tool/requestUserInput"},
           {"params", {{"threadId", "t1"}, {"text", std::string(k_text, 'k')}}}}}},
        {{"reply", true}},
        {{"expect", "resolve"}},
        {{"send", {{"method", "serverRequest/resolved"}, {"params", {{"requestId", 7}}}}}},
        {{"reply", true}},
        {{"expect", "fail"}},
        {{"reply_error", std::string(k_text, 'e')}},
    });
    ASSERT_TRUE(client);
    ASSERT_TRUE(agent_request(*client, "warm", Json::object()));
    auto& account = MemoryAccount::process();
    const std::size_t before = account.counted();
    ASSERT_TRUE(agent_request(*client, "keep", Json::object()));
    ASSERT_EQ(client->server_requests.lock_ignoring_poison()->size(), 1u);
    EXPECT_GE(account.counted(), before + k_text);
    ASSERT_TRUE(agent_request(*client, "resolve", Json::object()));
    EXPECT_TRUE(client->server_requests.lock_ignoring_poison()->empty());
    EXPECT_EQ(account.counted(), before);

    auto failed = agent_request(*client, "fail", Json::object());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Json(std::string(k_text, 'e')).dump());
    EXPECT_EQ(account.counted(), before);
}

// Holds the forwarding of a turn's end until it is let go; notes the connection's end.
class PausingSink final : public EventSink {
  public:
    void emit(BackendEvent event) override {
        auto* codex = std::get_if<events::Codex>(&event);
        std::string method = codex ? codex->value.value("method", "") : "";
        std::unique_lock lock(m_mutex);
        if (method == "turn/completed") {
            m_entered = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_go; });
        } else if (method == "connection/closed") {
            m_closed = true;
            m_changed.notify_all();
        }
    }
    // Waits until the forwarding is held, or until the connection ended (a hang guard only).
    bool wait_entered() { return wait_for(m_entered); }
    bool wait_closed() { return wait_for(m_closed); }
    void go() {
        std::lock_guard lock(m_mutex);
        m_go = true;
        m_changed.notify_all();
    }

  private:
    bool wait_for(const bool& flag) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 60s, [&] { return flag; });
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_go = false;
    bool m_closed = false;
};

// A turn's end is dealt with on a task of its own, which keeps the message's room until it is
// done with it: here while its forwarding is held.
TEST_F(FakeAgentTest, ATurnsEndKeepsItsRoomWhileItsHandlerHoldsIt) {
    constexpr std::size_t k_text = std::size_t(2) << 20;
    auto root = dir / "paused";
    testing::write_text(root / "data" / "codex-path.txt", FakeAgent::program().string());
    auto sink = std::make_shared<PausingSink>();
    auto created = create_backend({root / "data", root / "home", root / "temp"}, sink,
                                  std::make_shared<ShellHostMessages>());
    ASSERT_TRUE(created) << created.error();
    Backend backend = *created;
    struct Ends {
        PausingSink& sink;
        Backend& backend;
        ~Ends() {
            sink.go();
            shutdown_backend(backend);
        }
    } ends{*sink, backend};
    backend->agent.limits.request_timeout = 30s;
    Json ended = {{"method", "turn/completed"},
                  {"params", {{"threadId", "t"}, {"text", std::string(k_text, 'x')}}}};
    fake.script(with_initialize(
        {{{"expect", "sync"}}, {{"reply", true}}, {{"expect", "end"}}, {{"send", ended}}}));
    auto client = start_app_server(backend);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(agent_request(**client, "sync", Json::object()));
    auto& account = MemoryAccount::process();
    const std::size_t before = account.counted();
    ASSERT_TRUE(write_agent_message(**client, Json{{"method", "end"}}));
    ASSERT_TRUE(sink->wait_entered());
    EXPECT_GE(account.counted(), before + k_text);
    sink->go();
    ASSERT_TRUE(close_agent_client(**client));
    ASSERT_TRUE(sink->wait_closed());
    EXPECT_EQ(account.counted(), before);
}

// While the agent is halfway through a long line, the room its reader's buffer holds stays
// counted, but neither the host's input nor an answer waits for it as for an answer's room: the
// agent may never go on. Once the line ends, its room goes back.
TEST_F(FakeAgentTest, AnUnfinishedLineMakesNeitherInputNorAnswersWait) {
    constexpr std::size_t k_part = std::size_t(6) << 20;
    constexpr std::size_t k_whole = std::size_t(16) << 20;
    constexpr std::size_t k_asked = std::size_t(12) << 20;
    auto client = connect({{{"expect", "sync"}},
                           {{"reply", true}},
                           {{"expect", "part"}},
                           {{"send_unended", k_part}},
                           {{"expect", "end"}},
                           {{"send_raw", ""}},
                           {{"reply", true}}});
    ASSERT_TRUE(client);
    ASSERT_TRUE(agent_request(*client, "sync", Json::object()));
    auto& account = MemoryAccount::process();
    const std::size_t before = account.counted();
    testing::StatedWhole whole(k_whole);
    ASSERT_TRUE(write_agent_message(*client, Json{{"method", "part"}}));
    // The reader has read the whole part once its buffer counts it (a hang guard only).
    ASSERT_TRUE(testing::eventually([&] { return account.counted() >= before + k_part; }, 60s));

    // Beside the unfinished line, more than is left of the whole goes to input and to an answer.
    MemoryAccount::Charge input;
    EXPECT_TRUE(account.try_reserve_input(input, k_asked));
    input.release();
    std::atomic<bool> stopped(false);
    auto answer = std::async(std::launch::async, [&] { return account.reserve(k_asked, stopped); });
    if (answer.wait_for(60s) != std::future_status::ready) {
        // A hang guard only: the wait is ended so that the test reports it.
        stopped = true;
        account.wake_waiters();
    }
    auto room = answer.get();
    EXPECT_TRUE(room) << "an answer waited for the agent's unfinished line";
    room.reset();
    EXPECT_GE(account.counted(), before + k_part);

    // The line ends (it is no JSON, and is dropped): its room goes back.
    ASSERT_TRUE(agent_request(*client, "end", Json::object()));
    EXPECT_EQ(account.counted(), before);
}

// A line that never ends, past the reader's limit of 128 MiB: the connection ends as at the
// end of output, without waiting for the rest, and the request waiting hears why.
TEST_F(FakeAgentTest, ALineLongerThanTheLimitEndsTheConnection) {
    // Reading 128 MiB under the sanitizers of a loaded machine can take longer than a request's
    // usual bound, which is not what this test is about.
    test.backend->agent.limits.request_timeout = 500s;
    auto client =
        connect({{{"expect", "ask"}}, {{"send_unended", 160 << 20}}, {{"stop_reading", true}}});
    ASSERT_TRUE(client);
    auto answer = agent_request(*client, "ask", Json::object());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Codex disconnected: line longer than 134217728 bytes");
    ASSERT_TRUE(wait_closed());
    EXPECT_EQ(codex_events(),
              (std::vector<Json>{{{"method", "connection/closed"}, {"params", Json::object()}}}));
}

// An agent home (CODEX_HOME) that is missing, or a file, is named before the agent is started;
// an existing one is used.
TEST_F(FakeAgentTest, AMissingAgentHomeIsNamed) {
    const char* earlier = std::getenv("CODEX_HOME");
    std::optional<std::string> kept = earlier ? std::optional<std::string>(earlier) : std::nullopt;
    testing::write_text(dir / "a-file", "x");
    for (const auto& home : {dir / "missing", dir / "a-file"}) {
        ::setenv("CODEX_HOME", home.c_str(), 1);
        auto client = start_app_server(test.backend);
        ASSERT_FALSE(client) << home;
        EXPECT_EQ(client.error(), "Cannot start Codex: its home folder does not exist: " +
                                      home.string() + " (CODEX_HOME)");
    }
    std::filesystem::create_directories(dir / "home");
    ::setenv("CODEX_HOME", (dir / "home").c_str(), 1);
    EXPECT_TRUE(connect({}));
    if (kept)
        ::setenv("CODEX_HOME", kept->c_str(), 1);
    else
        ::unsetenv("CODEX_HOME");
}

// An agent killed at shutdown is not read further: what it wrote before it stopped, without a
// line end, is not taken for a message when its output ends.
TEST_F(FakeAgentTest, AnAgentKilledAtShutdownIsNotReadFurther) {
    std::string unended = R"({"method":"late/notice","params":{}})";
    std::string hex;
    for (unsigned char c : unended)
        hex += fmt::format("{:02x} ", c);
    auto client = connect({{{"send_hex", hex}}, {{"stop_reading", true}}});
    ASSERT_TRUE(client);
    shutdown_backend(test.backend);
    ASSERT_TRUE(wait_closed());
    for (const auto& event : codex_events())
        EXPECT_NE(event.value("method", ""), "late/notice") << event.dump();
}

TEST_F(FakeAgentTest, AgentRequestsAreKeptRefusedAndForwarded) {
    auto client = connect({
        {{"send",
          {{"id", 0},
           {"method", "item/commandExecution/requestApproval"},
           {"params", {{"threadId", "t1"}}}}}},
        {{"send",
          {{"id", "text"},
           {"method", "item/tool/requestUserInput"},
           {"params", {{"threadId", "t2"}}}}}},
        {{"send", {{"id", 5}, {"method", "item/unknown/request"}, {"params", Json::object()}}}},
        {{"send", {{"method", "serverRequest/resolved"}, {"params", {{"requestId", "0"}}}}}},
        {{"send",
          {{"method", "turn/started"},
           {"params", {{"threadId", "t1"}, {"turn", {{"id", "turn-a"}}}}}}}},
        {{"expect", "sync"}},
        {{"reply", true}},
    });
    ASSERT_TRUE(client);
    ASSERT_TRUE(agent_request(*client, "sync", Json::object()));

    auto kept = client->server_requests.lock_ignoring_poison();
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_TRUE(kept->contains("0"));
    EXPECT_TRUE(kept->contains("\"text\""));
    EXPECT_EQ((*client->turns.lock_ignoring_poison())["t1"], "turn-a");

    // The fake agent logs each line as it reads it, which can be a moment after the client has
    // its answer to "sync".
    auto refused = [&] {
        for (const auto& message : fake.received())
            if (message ==
                Json{{"error",
                      {{"code", -32601}, {"message", "Interaction not supported by Quillora"}}},
                     {"id", 5}})
                return true;
        return false;
    };
    EXPECT_TRUE(testing::eventually(refused, std::chrono::seconds(10)));

    auto events = codex_events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0]["id"], 0);
    EXPECT_EQ(events[1]["id"], "text");
    EXPECT_EQ(events[2],
              (Json{{"method", "orvel/unsupportedRequest"},
                    {"params", {{"method", "item/unknown/request"}, {"threadId", nullptr}}}}));
    EXPECT_EQ(events[3]["method"], "serverRequest/resolved");
    EXPECT_EQ(events[4]["method"], "turn/started");
}

TEST_F(FakeAgentTest, SilenceAtInitializeTimesOutAndLeavesNoConnection) {
    test.backend->agent.limits.request_timeout = 500ms;
    fake.script({{{"stop_reading", true}}});
    auto started = start_app_server(test.backend);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), k_agent_timed_out);
    EXPECT_FALSE(*test.backend->agent.client_slot.lock());
    EXPECT_TRUE(wait_closed());
}

TEST_F(FakeAgentTest, AnAgentThatExitsMidRequestFailsItAndEmptiesTheSlot) {
    auto client = connect({{{"expect", "ask"}}, {{"exit", 3}}});
    ASSERT_TRUE(client);
    EXPECT_EQ(agent_request(*client, "ask", Json::object()).error(), k_agent_exited);
    ASSERT_TRUE(wait_closed());
    EXPECT_FALSE(*test.backend->agent.client_slot.lock());
    EXPECT_EQ(codex_events().back(),
              (Json{{"method", "connection/closed"}, {"params", Json::object()}}));
    // Writing to the ended program fails with the system's text instead of ending the process
    // (which ignores SIGPIPE, as every program does: tests/support/test_main.cpp).
    EXPECT_FALSE(agent_request(*client, "again", Json::object()));
}

TEST_F(FakeAgentTest, ALineThatIsNotUtf8EndsTheConnectionAndTheNextStartsAfresh) {
    auto client = connect({{{"send_hex", "7b ff 7d 0a"}}, {{"stop_reading", true}}});
    ASSERT_TRUE(client);
    ASSERT_TRUE(wait_closed());
    EXPECT_FALSE(*test.backend->agent.client_slot.lock());

    std::filesystem::remove(fake.log_path);
    auto again = connect({});
    ASSERT_TRUE(again);
    EXPECT_NE(again.get(), client.get());
    EXPECT_EQ(fake.received("initialize").at(0)["id"], 1);
}

TEST_F(FakeAgentTest, ARequestWaitingWhenShutdownBeginsEndsAtOnce) {
    auto client = connect({{{"expect", "slow"}}, {{"stop_reading", true}}});
    ASSERT_TRUE(client);
    test.backend->agent.limits.request_timeout = 60s;
    auto waiting = spawn([&] { return agent_request(*client, "slow", Json::object()); });
    std::this_thread::sleep_for(100ms);
    test.backend->shutdown.send(true);
    auto outcome = waiting.join();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->error(), k_agent_shutting_down);
}

TEST_F(FakeAgentTest, ShutdownInterruptsEveryRunningTurnThenEndsTheAgent) {
    auto turn = [](const char* thread, const char* id) {
        return Json{{"send",
                     {{"method", "turn/started"},
                      {"params", {{"threadId", thread}, {"turn", {{"id", id}}}}}}}};
    };
    auto client = connect({turn("t1", "a"),
                           turn("t2", "b"),
                           {{"expect", "sync"}},
                           {{"reply", true}},
                           {{"expect", "turn/interrupt"}},
                           {{"expect", "turn/interrupt"}},
                           {{"stop_reading", true}}});
    ASSERT_TRUE(client);
    ASSERT_TRUE(agent_request(*client, "sync", Json::object()));
    client.reset();
    auto started = std::chrono::steady_clock::now();
    shutdown_backend(test.backend);
    EXPECT_LT(std::chrono::steady_clock::now() - started, testing::k_stop_bound);
    auto interrupts = fake.received("turn/interrupt");
    ASSERT_EQ(interrupts.size(), 2u);
    EXPECT_EQ(interrupts[0]["params"], (Json{{"threadId", "t1"}, {"turnId", "a"}}));
    EXPECT_EQ(interrupts[1]["params"], (Json{{"threadId", "t2"}, {"turnId", "b"}}));
    EXPECT_TRUE(
        testing::processes_with_environment("QUILLORA_FAKE_AGENT_LOG=" + fake.log_path.string())
            .empty());
}

TEST_F(FakeAgentTest, StatusReportsVersionAccountAndModels) {
    fake.script(with_initialize({{{"expect", "account/read"}},
                                 {{"reply", {{"account", nullptr}}}},
                                 {{"expect", "model/list"}},
                                 {{"reply", {{"data", {1}}}}}}));
    auto status = codex_status(test.backend);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->value, (Json{{"account", {{"account", nullptr}}},
                                   {"binary", FakeAgent::program().string()},
                                   {"models", {{"data", {1}}}},
                                   {"version", "codex-cli 0.0.0-fake"}}));
    auto account_read = fake.received("account/read");
    ASSERT_EQ(account_read.size(), 1u);
    EXPECT_EQ(account_read[0]["params"], (Json{{"refreshToken", false}}));
}

TEST_F(FakeAgentTest, AccountActionsSelectTheirRequest) {
    fake.script(with_initialize(
        {{{"serve",
           {{"account/login/start", {{"authUrl", "u"}}}, {"account/logout", Json::object()}}}}}));
    EXPECT_EQ(codex_account(test.backend, "login")->value, (Json{{"authUrl", "u"}}));
    EXPECT_EQ(codex_account(test.backend, "device")->value, (Json{{"authUrl", "u"}}));
    EXPECT_EQ(codex_account(test.backend, "logout")->value, Json::object());
    EXPECT_EQ(codex_account(test.backend, "Login").error(), "Unknown account action");
    auto logins = fake.received("account/login/start");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0]["params"], (Json{{"type", "chatgpt"}}));
    EXPECT_EQ(logins[1]["params"], (Json{{"type", "chatgptDeviceCode"}}));
    EXPECT_EQ(fake.received("account/logout").at(0)["params"], Json::object());
}

TEST_F(FakeAgentTest, AVersionProbeThatNeverEndsIsBounded) {
    auto slow = dir / "slow-codex";
    testing::write_text(slow, "#!/bin/sh\nexec sleep 30\n");
    std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
    testing::write_text(dir / "data" / "codex-path.txt", slow.string());
    auto status = codex_status(test.backend, 300ms);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Codex version check timed out (1 seconds)");
    EXPECT_FALSE(*test.backend->agent.client_slot.lock());
}

} // namespace
} // namespace quillora

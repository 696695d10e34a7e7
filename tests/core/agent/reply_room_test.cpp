// A request that holds room while it waits for the agent's reply lends that room to the reply:
// the reader, which the request waits for, never waits for the request to make room for it. Such
// a request is a holder of room that waits, and never waits beside another.
#include "core/agent/agent_connection.hpp"
#include "core/agent/agent_status.hpp"
#include "core/backend/lifecycle.hpp"
#include "platform/runtime/memory_account.hpp"
#include "tests/support/agent_support.hpp"
#include "tests/support/stated_whole.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;

constexpr std::size_t k_reply_room_mib = std::size_t(1) << 20;

// A backend whose agent is the fake, the process held to a whole of 8 MiB. A reply that waited
// for room would end by the request's deadline (30 s here), failing its request.
struct ReplyRoomTest : ::testing::Test {
    ReplyRoomTest() : test(dir.path()), fake(dir / "fake") {
        testing::write_text(dir / "data" / "codex-path.txt", FakeAgent::program().string());
        test.backend->agent.limits.request_timeout = 30s;
        test.backend->agent.limits.interrupt_limit = 500ms;
        fake.use();
    }
    ~ReplyRoomTest() override { shutdown_backend(test.backend); }

    std::shared_ptr<AgentConnection> connect(std::vector<Json> steps) {
        auto all = testing::initialize_steps();
        all.insert(all.end(), steps.begin(), steps.end());
        fake.script(all);
        auto client = start_app_server(test.backend);
        EXPECT_TRUE(client) << client.error();
        return client ? *client : nullptr;
    }

    testing::TempDir dir;
    testing::TestBackend test;
    FakeAgent fake;
    testing::StatedWhole whole{8 * k_reply_room_mib};
};

// The account's reply of a status (5 MiB) is held while the models are asked for, and their
// reply (5 MiB) needs room beside it past the whole; a request made holding an answer's room of
// 6 MiB waits for a reply of 4 MiB. Each gets its reply, and all of the room goes back after.
TEST_F(ReplyRoomTest, ARequestHoldingRoomGetsTheReplyItWaitsFor) {
    constexpr std::size_t k_status_reply = 5 * k_reply_room_mib;
    constexpr std::size_t k_held = 6 * k_reply_room_mib;
    constexpr std::size_t k_reply = 4 * k_reply_room_mib;
    enum class Asked { Status, HoldingRoom };
    for (auto asked : {Asked::Status, Asked::HoldingRoom}) {
        SCOPED_TRACE(asked == Asked::Status ? "status" : "holding room");
        std::vector<Json> steps;
        if (asked == Asked::Status)
            steps = {{{"expect", "account/read"}},
                     {{"reply_big", k_status_reply}},
                     {{"expect", "model/list"}},
                     {{"reply_big", k_status_reply}}};
        else
            steps = {{{"expect", "ask"}}, {{"reply_big", k_reply}}};
        auto client = connect(steps);
        ASSERT_TRUE(client);
        auto& account = MemoryAccount::process();
        const std::size_t before = account.counted();
        if (asked == Asked::Status) {
            auto status = codex_status(test.backend);
            ASSERT_TRUE(status) << status.error();
            EXPECT_EQ(status->value["account"].get_ref<const std::string&>().size(),
                      k_status_reply);
            EXPECT_EQ(status->value["models"].get_ref<const std::string&>().size(), k_status_reply);
        } else {
            auto held = account.count(k_held, MemoryAccount::Kind::Answer);
            auto reply = agent_request(*client, "ask", Json::object(), std::nullopt, k_held);
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(reply->value.get_ref<const std::string&>().size(), k_reply);
            EXPECT_GE(reply->room_bytes, k_reply);
        }
        EXPECT_EQ(account.counted(), before);
        ASSERT_TRUE(close_agent_client(*client));
    }
}

// While a request holding 6 MiB waits for a reply that never comes, a holder of 1 MiB that must
// grow by 4 MiB (past the whole of 8) is refused at once, as beside any holder of room that
// waits; one that cannot be refused makes the request give way at once, naming it, and gets its
// room once the request's room goes. A request that holds room is not made while a holder of
// room waits: it fails at once.
TEST_F(ReplyRoomTest, ARequestHoldingRoomNeverWaitsBesideAnotherHolder) {
    constexpr std::size_t k_held = 6 * k_reply_room_mib;
    constexpr std::size_t k_grown = 4 * k_reply_room_mib;
    auto client = connect({{{"expect", "ask"}}, {{"hang", true}}});
    ASSERT_TRUE(client);
    auto& account = MemoryAccount::process();
    const std::atomic<bool> never{false};
    std::optional<MemoryAccount::Charge> held = account.count(k_held, MemoryAccount::Kind::Answer);
    auto asked = std::async(std::launch::async, [&] {
        return agent_request(*client, "ask", Json::object(), std::nullopt, k_held);
    });
    ASSERT_TRUE(testing::eventually([&] { return account.waiting_holders() == 1; }));

    auto refused = account.count(k_reply_room_mib, MemoryAccount::Kind::Answer);
    EXPECT_EQ(account.reserve_more(refused, k_grown, never), MemoryAccount::Reserved::Refused);
    EXPECT_EQ(refused.bytes(), k_reply_room_mib);

    auto outwaiting = account.count(k_reply_room_mib, MemoryAccount::Kind::Answer);
    auto grown = std::async(std::launch::async, [&] {
        return account.reserve_more(outwaiting, k_grown, never, MemoryAccount::Kind::Answer,
                                    MemoryAccount::Conflict::Outwait);
    });
    auto answer = asked.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), agent_request_gave_way("ask", k_held));
    refused.release();
    held.reset();
    EXPECT_EQ(grown.get(), MemoryAccount::Reserved::Taken);
    outwaiting.release();

    // Now a holder waits first: it holds 1 MiB and needs 4 MiB more beside the 6 MiB held.
    held = account.count(k_held, MemoryAccount::Kind::Answer);
    auto waiting = account.count(k_reply_room_mib, MemoryAccount::Kind::Answer);
    auto waited = std::async(std::launch::async,
                             [&] { return account.reserve_more(waiting, k_grown, never); });
    ASSERT_TRUE(testing::eventually([&] { return account.waiting_holders() == 1; }));
    auto late = agent_request(*client, "late", Json::object(), std::nullopt, k_held);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), agent_request_gave_way("late", k_held));
    held.reset();
    EXPECT_EQ(waited.get(), MemoryAccount::Reserved::Taken);
}

} // namespace
} // namespace quillora

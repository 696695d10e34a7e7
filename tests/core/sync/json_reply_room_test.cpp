// A web service's JSON reply read within room of the process's memory account: the room is a
// peer's until the reply begins to arrive, and the host's input takes its own looking past it. A
// reply that then arrives while that input's room fills the whole waits, unread, until the room
// goes, and is then read whole; a shutdown during that wait ends the exchange as a shutdown does.

#include "core/sync/json_reply.hpp"
#include "core/sync/sync_json.hpp"
#include "platform/json/bounded_parse.hpp"
#include "platform/runtime/memory_account.hpp"
#include "platform/runtime/watch.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace quillora {
namespace {

using namespace std::chrono_literals;

constexpr const char* k_json_reply_room_body = "{\"projects\":[]}";

TEST(JsonReplyRoom, AReplyArrivingBesideInputsRoomWaitsUntilItGoes) {
    enum class Then { InputGoes, Shutdown };
    struct Case {
        const char* name;
        Then then;
    };
    const Case cases[] = {
        {"the input's room goes", Then::InputGoes},
        {"the backend shuts down", Then::Shutdown},
    };
    // Loopback requests go straight to their server.
    for (const auto& name : testing::proxy_variables())
        ::unsetenv(name.c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server answers once the test lets it: the request's room is held by then.
        std::atomic<bool> asked(false);
        std::atomic<bool> answer(false);
        testing::LoopbackServer server;
        server.server().Get("/list", [&](const httplib::Request&, httplib::Response& response) {
            asked = true;
            while (!answer)
                std::this_thread::sleep_for(5ms);
            response.set_content(k_json_reply_room_body, "application/json");
        });
        server.start();

        Watch<bool> shutdown(false);
        auto client = sync::build_sync_http_client(ShutdownCheck(shutdown.subscribe()));
        ASSERT_TRUE(client);
        auto request = client->request("GET", server.url("/list"), "key");
        const std::size_t room = peer_json_room(static_cast<std::size_t>(request.max_body),
                                                sync::k_sync_body_value_bytes);
        MemoryAccount& account = MemoryAccount::process();
        const std::size_t whole = account.whole();
        const std::size_t before = account.counted();
        account.set_whole(before + 2 * room);

        std::optional<sync::JsonReply> reply;
        std::atomic<bool> done(false);
        std::thread exchange([&] {
            reply = sync::exchange_json(*client, std::move(request),
                                        [](const sync::ReplyHead&) { return true; });
            done = true;
        });
        EXPECT_TRUE(testing::eventually([&] { return asked.load(); }, 30s));
        // Input takes the rest of the whole past the peer's room, as a long line does.
        MemoryAccount::Charge input;
        EXPECT_TRUE(account.try_reserve_input(input, 2 * room));
        answer = true;
        EXPECT_TRUE(testing::eventually([&] { return account.waiting() == 1; }, 30s));
        EXPECT_FALSE(done);
        EXPECT_EQ(account.counted(), before + 3 * room);
        if (c.then == Then::InputGoes)
            input.release();
        else
            shutdown.send(true);
        exchange.join();
        ASSERT_TRUE(reply);
        if (c.then == Then::InputGoes) {
            EXPECT_FALSE(reply->exchange.failure) << reply->exchange.failure->message;
            EXPECT_EQ(reply->exchange.body, k_json_reply_room_body);
            // An answer's room now, cut to what the body needs.
            EXPECT_GT(reply->room.bytes(), 0u);
            EXPECT_LT(reply->room.bytes(), room);
        } else {
            EXPECT_TRUE(sync::ended_by_shutdown(reply->exchange));
            EXPECT_TRUE(reply->exchange.body.empty());
        }
        reply.reset();
        input.release();
        EXPECT_EQ(account.counted(), before);
        account.set_whole(whole);
    }
}

} // namespace
} // namespace quillora

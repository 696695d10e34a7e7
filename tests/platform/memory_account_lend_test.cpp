// Room lent to a peer's reply by a holder that waits for it: the reply's reservations look past
// it, and the lender is a holder of room that waits, beside which no other holder waits.
#include "platform/runtime/memory_account.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <optional>
#include <thread>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using LendReserved = MemoryAccount::Reserved;

// Input's wait for room, as the host's reader waits: until Taken or Refused.
LendReserved lend_test_input_grows(MemoryAccount& account, MemoryAccount::Charge& held,
                                   std::size_t bytes) {
    auto listener = account.listen();
    LendReserved got;
    while ((got = account.try_reserve_input(held, bytes, listener)) == LendReserved::Waits) {
        pollfd watched{listener.descriptor(), POLLIN, 0};
        (void)::poll(&watched, 1, -1);
        listener.clear();
    }
    return got;
}

// A lender holds 50 of a whole of 100 and waits for a reply. Of what comes to need room past the
// whole beside it: the reply's line (60), which looks past the lent room, goes at once; an answer
// that holds 20 and needs 40 more is refused at once; one that cannot be refused, and input's
// line half read, make the lender give way (told once) and go once its room is given back; a
// reservation that holds nothing (60) waits, and the lender is not told.
TEST(MemoryAccountLend, WhatComesToWaitBesideALender) {
    enum class Then { Reply, Answer, Outwait, Input, Fresh };
    struct Case {
        const char* name;
        Then then;
        LendReserved gets;
        bool lender_gives_way;
    };
    const Case cases[] = {
        {"the reply's line", Then::Reply, LendReserved::Taken, false},
        {"an answer holding room", Then::Answer, LendReserved::Refused, false},
        {"a holder that cannot be refused", Then::Outwait, LendReserved::Taken, true},
        {"input's line half read", Then::Input, LendReserved::Taken, true},
        {"a reservation holding nothing", Then::Fresh, LendReserved::Taken, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::HangAlarm alarm(120);
        MemoryAccount account;
        account.set_whole(100);
        const std::atomic<bool> never(false);
        std::optional<MemoryAccount::Charge> lent_room =
            account.count(50, MemoryAccount::Kind::Answer);
        std::atomic<int> told{0};
        auto lent = account.lend(50, [&] { ++told; });
        ASSERT_TRUE(lent);
        EXPECT_EQ(account.waiting_holders(), 1u);
        MemoryAccount::Charge grows;
        const bool holds = c.then != Then::Fresh && c.then != Then::Reply;
        if (holds)
            grows = account.count(20, MemoryAccount::Kind::Answer);
        const std::size_t more = holds ? 40 : 60;
        LendReserved got = LendReserved::Waits;
        std::thread waiter([&] {
            switch (c.then) {
            case Then::Reply:
                got = account.reserve_more(grows, more, never, MemoryAccount::Kind::Value,
                                           MemoryAccount::Conflict::Outwait,
                                           MemoryAccount::LentRoom::LookedPast);
                break;
            case Then::Answer:
            case Then::Fresh:
                got = account.reserve_more(grows, more, never);
                break;
            case Then::Outwait:
                got = account.reserve_more(grows, more, never, MemoryAccount::Kind::Answer,
                                           MemoryAccount::Conflict::Outwait);
                break;
            case Then::Input:
                got = lend_test_input_grows(account, grows, more);
                break;
            }
        });
        if (c.lender_gives_way) {
            ASSERT_TRUE(testing::eventually([&] { return lent->gave_way(); }, 30s));
            // The lender stops waiting and lets its room go.
            lent.reset();
            lent_room.reset();
        } else if (c.then == Then::Fresh) {
            ASSERT_TRUE(testing::eventually([&] { return account.waiting() == 1; }, 30s));
            EXPECT_FALSE(lent->gave_way());
            lent.reset();
            lent_room.reset();
        }
        waiter.join();
        EXPECT_EQ(got, c.gets);
        EXPECT_EQ(told.load(), c.lender_gives_way ? 1 : 0);
        if (lent) {
            EXPECT_FALSE(lent->gave_way());
        }
        // Within the whole, but for the reply, which takes the lent room as its own.
        EXPECT_LE(account.peak(), c.then == Then::Reply ? 110u : 100u);
        lent.reset();
        lent_room.reset();
        grows.release();
        EXPECT_EQ(account.waiting_holders(), 0u);
        EXPECT_EQ(account.counted(), 0u);
    }
}

// A holder that would lend while another holder of room waits lends nothing: it would wait beside
// it. Nothing to lend always lends, and counts as no holder.
TEST(MemoryAccountLend, NoLendBesideAHolderThatWaits) {
    testing::HangAlarm alarm(120);
    MemoryAccount account;
    account.set_whole(100);
    const std::atomic<bool> never(false);
    MemoryAccount::Charge first = account.count(50, MemoryAccount::Kind::Answer);
    MemoryAccount::Charge second = account.count(40, MemoryAccount::Kind::Answer);
    LendReserved got = LendReserved::Waits;
    std::thread waiter([&] { got = account.reserve_more(second, 30, never); });
    ASSERT_TRUE(testing::eventually([&] { return account.waiting_holders() == 1; }, 30s));
    EXPECT_FALSE(account.lend(50, {}));
    auto nothing = account.lend(0, {});
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->gave_way());
    EXPECT_EQ(account.waiting_holders(), 1u);
    first.release();
    waiter.join();
    EXPECT_EQ(got, LendReserved::Taken);
}

} // namespace
} // namespace quillora

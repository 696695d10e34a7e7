// The process's memory account: an answer's buffer waits for room beside what is counted, a lone
// answer larger than the whole still goes, a stop ends the wait, and an answer queued for the
// writer stays counted until it is written.

#include "platform/runtime/free_memory.hpp"
#include "platform/runtime/line_writer.hpp"
#include "platform/runtime/memory_account.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace quillora {
namespace {

using namespace std::chrono_literals;

TEST(MemoryAccount, AnAnswerWaitsForRoomBesideTheValuesAndAnswersCounted) {
    MemoryAccount account;
    account.set_whole(100);
    const std::atomic<bool> never(false);
    // Alone, an answer larger than the whole goes.
    auto lone = account.reserve(150, never);
    ASSERT_TRUE(lone);
    lone->release();

    auto value = account.count(30, MemoryAccount::Kind::Value);
    auto first = account.reserve(60, never);
    ASSERT_TRUE(first);
    std::optional<MemoryAccount::Charge> second;
    std::thread waiter([&] { second = account.reserve(20, never); });
    ASSERT_TRUE(testing::eventually([&] { return account.waiting() == 1; }, 30s));
    EXPECT_FALSE(second);
    first->release();
    waiter.join();
    ASSERT_TRUE(second);
    EXPECT_EQ(account.counted(), 50u);
    EXPECT_LE(account.peak(), 150u);
}

// Room that grows with what it stands for counts as its holder's own: alone in the account the
// holder always gets more, past the whole too; beside another answer it waits for room.
TEST(MemoryAccount, AHeldChargeGrowsAsItsHoldersOwn) {
    MemoryAccount account;
    account.set_whole(100);
    const std::atomic<bool> never(false);
    MemoryAccount::Charge held;
    ASSERT_EQ(account.reserve_more(held, 70, never), MemoryAccount::Reserved::Taken);
    ASSERT_EQ(account.reserve_more(held, 60, never), MemoryAccount::Reserved::Taken);
    EXPECT_EQ(held.bytes(), 130u);
    EXPECT_EQ(account.counted(), 130u);
    held.release();

    ASSERT_EQ(account.reserve_more(held, 40, never), MemoryAccount::Reserved::Taken);
    auto other = account.reserve(50, never);
    ASSERT_TRUE(other);
    bool grown = false;
    std::thread waiter(
        [&] { grown = account.reserve_more(held, 20, never) == MemoryAccount::Reserved::Taken; });
    ASSERT_TRUE(testing::eventually([&] { return account.waiting() == 1; }, 30s));
    EXPECT_EQ(held.bytes(), 40u);
    other->release();
    waiter.join();
    EXPECT_TRUE(grown);
    EXPECT_EQ(held.bytes(), 60u);
    EXPECT_EQ(account.counted(), 60u);
}

// Input's room (try_reserve_input) looks past the room of a peer whose reply has not begun to
// arrive, as it looks past the values of requests in flight, but not past an answer's room nor a
// peer's once its reply arrives; an answer's or a peer's reservation counts them all.
TEST(MemoryAccount, InputLooksPastAPeerNotYetAnsweringAndNothingElse) {
    using Kind = MemoryAccount::Kind;
    enum class Held { Peer, ArrivedPeer, Answer, Value };
    struct Case {
        const char* name;
        Held held;
        bool input_goes;
    };
    const Case cases[] = {
        {"a peer whose reply has not begun", Held::Peer, true},
        {"a peer whose reply arrives", Held::ArrivedPeer, false},
        {"an answer", Held::Answer, false},
        {"a request's value", Held::Value, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryAccount account;
        account.set_whole(100);
        const std::atomic<bool> never(false);
        MemoryAccount::Charge held;
        if (c.held == Held::Value) {
            held = account.count(90, Kind::Value);
        } else {
            ASSERT_EQ(account.reserve_more(held, 90, never,
                                           c.held == Held::Answer ? Kind::Answer : Kind::Peer),
                      MemoryAccount::Reserved::Taken);
            if (c.held == Held::ArrivedPeer) {
                ASSERT_EQ(held.mark_arrived(never), MemoryAccount::Reserved::Taken);
            }
        }
        EXPECT_EQ(account.counted(), 90u);
        MemoryAccount::Charge input;
        EXPECT_EQ(account.try_reserve_input(input, 40), c.input_goes);
        EXPECT_EQ(input.bytes(), c.input_goes ? 40u : 0u);
        // The counts stay whole: the peak holds both, and the charges give back what they took.
        EXPECT_EQ(account.peak(), c.input_goes ? 130u : 90u);
        // An answer's reservation waits for every kind of room until it is given back.
        std::optional<MemoryAccount::Charge> answer;
        std::thread waiter([&] { answer = account.reserve(20, never); });
        ASSERT_TRUE(testing::eventually([&] { return account.waiting() == 1; }, 30s));
        EXPECT_FALSE(answer);
        held.release();
        input.release();
        waiter.join();
        ASSERT_TRUE(answer);
        EXPECT_EQ(account.counted(), 20u);
        answer->release();
        EXPECT_EQ(account.counted(), 0u);
    }
}

// Two holders of room that each need more than the other leaves would wait for each other until
// a stop: the first waits, and the second is refused at once (and gives its room back, which
// lets the first go), unless it cannot be refused, when the first gives way to it. Input that
// holds room waits on a listener the same way. A reservation that holds nothing waits as ever.
TEST(MemoryAccount, HoldersOfRoomNeverWaitForEachOther) {
    using Reserved = MemoryAccount::Reserved;
    using Conflict = MemoryAccount::Conflict;
    enum class Holder { Answer, Input };
    enum class Then { Answer, Outwait, Input, Fresh };
    struct Case {
        const char* name;
        Holder first;
        Then second;
        Reserved first_gets;
        Reserved second_gets;
    };
    const Case cases[] = {
        {"an answer waits, a second answer grows", Holder::Answer, Then::Answer, Reserved::Taken,
         Reserved::Refused},
        {"an answer waits, input grows", Holder::Answer, Then::Input, Reserved::Refused,
         Reserved::Taken},
        {"input waits, an answer grows", Holder::Input, Then::Answer, Reserved::Taken,
         Reserved::Refused},
        {"an answer waits, one that cannot be refused grows", Holder::Answer, Then::Outwait,
         Reserved::Refused, Reserved::Taken},
        {"input waits, one that cannot be refused grows", Holder::Input, Then::Outwait,
         Reserved::Refused, Reserved::Taken},
        {"an answer waits, a reservation holding nothing waits too", Holder::Answer, Then::Fresh,
         Reserved::Taken, Reserved::Taken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::HangAlarm alarm(120);
        MemoryAccount account;
        account.set_whole(100);
        const std::atomic<bool> never(false);
        // The first holds 50 and the second (or, holding nothing, another answer) 40: neither
        // has room for 30 more beside the other.
        MemoryAccount::Charge first = account.count(50, MemoryAccount::Kind::Answer);
        MemoryAccount::Charge second = account.count(40, MemoryAccount::Kind::Answer);
        Reserved first_got = Reserved::Waits;
        std::thread first_grows([&] {
            if (c.first == Holder::Answer) {
                first_got = account.reserve_more(first, 30, never);
                return;
            }
            auto listener = account.listen();
            while ((first_got = account.try_reserve_input(first, 30, listener)) ==
                   Reserved::Waits) {
                pollfd watched{listener.descriptor(), POLLIN, 0};
                (void)::poll(&watched, 1, -1);
                listener.clear();
            }
        });
        ASSERT_TRUE(testing::eventually([&] { return account.waiting_holders() == 1; }, 30s));
        Reserved second_got = Reserved::Waits;
        MemoryAccount::Charge fresh;
        std::thread second_grows;
        switch (c.second) {
        case Then::Answer:
            second_got = account.reserve_more(second, 30, never);
            break;
        case Then::Input:
            // Input that holds room makes the holder that waits give way, and waits.
            second_grows = std::thread([&] {
                auto listener = account.listen();
                while ((second_got = account.try_reserve_input(second, 30, listener)) ==
                       Reserved::Waits) {
                    pollfd watched{listener.descriptor(), POLLIN, 0};
                    (void)::poll(&watched, 1, -1);
                    listener.clear();
                }
            });
            break;
        case Then::Outwait:
            second_grows = std::thread([&] {
                second_got = account.reserve_more(second, 30, never, MemoryAccount::Kind::Answer,
                                                  Conflict::Outwait);
            });
            break;
        case Then::Fresh:
            second_grows =
                std::thread([&] { second_got = account.reserve_more(fresh, 20, never); });
            ASSERT_TRUE(testing::eventually([&] { return account.waiting() == 2; }, 30s));
            break;
        }
        if (c.second_gets == Reserved::Refused) {
            // Refused at once, holding what it held; it gives that back, and the first goes.
            EXPECT_EQ(second_got, Reserved::Refused);
            EXPECT_EQ(second.bytes(), 40u);
            second.release();
        } else if (c.first_gets == Reserved::Refused) {
            // The first gives way and gives its room back: the second goes.
            first_grows.join();
            EXPECT_EQ(first.bytes(), 50u);
            first.release();
        } else {
            // Both wait, holding their room, until the other answer's room goes.
            second.release();
        }
        if (first_grows.joinable())
            first_grows.join();
        if (second_grows.joinable())
            second_grows.join();
        EXPECT_EQ(first_got, c.first_gets);
        EXPECT_EQ(second_got, c.second_gets);
        EXPECT_EQ(account.waiting(), 0u);
        EXPECT_EQ(account.waiting_holders(), 0u);
        EXPECT_LE(account.peak(), 100u);
        first.release();
        second.release();
        fresh.release();
        EXPECT_EQ(account.counted(), 0u);
    }
}

// A value's room that grows as a peer's line comes in (reserve_more of kind Value) waits for the
// answers' room as any reservation does, but neither an answer nor input waits for it as for an
// answer's: alone among the answers they go beside it. Once the line is whole its room counts as
// an answer's (count_as), and input waits for it from then on.
TEST(MemoryAccount, AnUnfinishedLinesRoomMakesNoAnswerOrInputWait) {
    using Kind = MemoryAccount::Kind;
    MemoryAccount account;
    account.set_whole(100);
    const std::atomic<bool> never(false);
    MemoryAccount::Charge line;
    ASSERT_EQ(account.reserve_more(line, 70, never, Kind::Value), MemoryAccount::Reserved::Taken);
    // Alone, it grows past the whole.
    ASSERT_EQ(account.reserve_more(line, 20, never, Kind::Value), MemoryAccount::Reserved::Taken);
    EXPECT_EQ(line.bytes(), 90u);

    MemoryAccount::Charge input;
    EXPECT_TRUE(account.try_reserve_input(input, 40));
    input.release();
    auto answer = account.reserve(50, never);
    ASSERT_TRUE(answer);
    EXPECT_EQ(account.counted(), 140u);

    // Beside the answer, the line waits for it before it grows.
    bool grown = false;
    std::thread waiter([&] {
        grown =
            account.reserve_more(line, 10, never, Kind::Value) == MemoryAccount::Reserved::Taken;
    });
    ASSERT_TRUE(testing::eventually([&] { return account.waiting() == 1; }, 30s));
    EXPECT_EQ(line.bytes(), 90u);
    answer->release();
    waiter.join();
    EXPECT_TRUE(grown);
    EXPECT_EQ(account.counted(), 100u);

    // Whole, the line is an answer's room: input beside it no longer fits.
    line.count_as(Kind::Answer);
    EXPECT_EQ(account.counted(), 100u);
    EXPECT_FALSE(account.try_reserve_input(input, 40));
    line.release();
    EXPECT_EQ(account.counted(), 0u);
    EXPECT_TRUE(account.try_reserve_input(input, 40));
}

// A peer's reply that begins to arrive while input's room, taken past the peer's as input takes
// it, leaves it no room beside the answers and values counted waits until that room goes, rather
// than filling its room on top of it; beside values alone, or beside room that leaves it its own,
// it arrives at once. From then on it is an answer's room, which input waits for.
TEST(MemoryAccount, AnArrivingReplyWaitsForTheRoomInputTookPastIt) {
    using Kind = MemoryAccount::Kind;
    struct Case {
        const char* name;
        Kind beside; // Answer: input's room
        std::size_t bytes;
        bool waits;
    };
    const Case cases[] = {
        {"input's room past the peer's", Kind::Answer, 70, true},
        {"input's room that leaves the peer its own", Kind::Answer, 40, false},
        {"requests' values alone", Kind::Value, 90, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryAccount account;
        account.set_whole(100);
        const std::atomic<bool> never(false);
        MemoryAccount::Charge peer;
        ASSERT_EQ(account.reserve_more(peer, 60, never, Kind::Peer),
                  MemoryAccount::Reserved::Taken);
        MemoryAccount::Charge beside;
        if (c.beside == Kind::Value)
            beside = account.count(c.bytes, Kind::Value);
        else
            ASSERT_TRUE(account.try_reserve_input(beside, c.bytes));
        std::atomic<bool> arrived(false);
        std::thread arrival(
            [&] { arrived = peer.mark_arrived(never) == MemoryAccount::Reserved::Taken; });
        if (c.waits) {
            EXPECT_TRUE(testing::eventually([&] { return account.waiting() == 1; }, 30s));
            EXPECT_FALSE(arrived);
            EXPECT_EQ(account.counted(), 60 + c.bytes);
            beside.release();
        }
        arrival.join();
        EXPECT_TRUE(arrived);
        EXPECT_EQ(account.counted(), 60 + beside.bytes());
        MemoryAccount::Charge input;
        EXPECT_FALSE(account.try_reserve_input(input, 50));
        peer.release();
        EXPECT_TRUE(account.try_reserve_input(input, 50));
    }
}

TEST(MemoryAccount, AStopEndsAnArrivalsWaitWithItsRoomStillAPeers) {
    using Kind = MemoryAccount::Kind;
    MemoryAccount account;
    account.set_whole(100);
    const std::atomic<bool> never(false);
    MemoryAccount::Charge peer;
    ASSERT_EQ(account.reserve_more(peer, 60, never, Kind::Peer), MemoryAccount::Reserved::Taken);
    MemoryAccount::Charge input;
    ASSERT_TRUE(account.try_reserve_input(input, 70));
    std::atomic<bool> stopped(false);
    std::atomic<bool> arrived(true);
    std::thread arrival(
        [&] { arrived = peer.mark_arrived(stopped) == MemoryAccount::Reserved::Taken; });
    EXPECT_TRUE(testing::eventually([&] { return account.waiting() == 1; }, 30s));
    stopped = true;
    account.wake_waiters();
    arrival.join();
    EXPECT_FALSE(arrived);
    EXPECT_EQ(peer.bytes(), 60u);
    // Still a peer's: input looks past it beside an answer's room.
    input.release();
    auto answer = account.count(50, Kind::Answer);
    MemoryAccount::Charge more;
    EXPECT_TRUE(account.try_reserve_input(more, 50));
}

// The thread whose looks at the allocator's free memory are recorded, the account it reads and
// what that account counted at each look.
std::thread::id g_account_trim_thread;
MemoryAccount* g_account_trim_watched = nullptr;
std::vector<std::size_t> g_account_trim_counted;

void account_trim_look() {
    if (std::this_thread::get_id() == g_account_trim_thread)
        g_account_trim_counted.push_back(g_account_trim_watched->counted());
}

// Room marked to hand the allocator's free memory back does so while it is still counted: a
// reservation that the room lets in never finds the pages its value freed still held. Room below
// its mark, or not marked, does not look.
TEST(MemoryAccount, RoomHandsFreeMemoryBackBeforeItIsGivenBack) {
    struct Case {
        const char* name;
        std::optional<std::size_t> least;
        std::vector<std::size_t> counted_at_looks;
    };
    const std::vector<Case> cases = {
        {"marked, past its mark", 64, {80}},
        {"marked, below its mark", 81, {}},
        {"not marked", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryAccount account;
        account.set_whole(100);
        auto room = account.count(80, MemoryAccount::Kind::Answer);
        if (c.least)
            room.trim_when_released(*c.least);
        g_account_trim_thread = std::this_thread::get_id();
        g_account_trim_watched = &account;
        g_account_trim_counted.clear();
        watch_free_memory_looks(account_trim_look);
        room.release();
        watch_free_memory_looks(nullptr);
        EXPECT_EQ(g_account_trim_counted, c.counted_at_looks);
        EXPECT_EQ(account.counted(), 0u);
    }
}

// A reply that begins to arrive waits, unread, for the answers' room; an answer that must grow
// meanwhile does not wait for the reply's room, or the two would wait for each other. Whichever
// comes first, the answer grows and the reply comes in once the answer's room is given back.
TEST(MemoryAccount, AnArrivingReplyAndAGrowingAnswerNeverWaitForEachOther) {
    using Kind = MemoryAccount::Kind;
    using Reserved = MemoryAccount::Reserved;
    enum class First { Arrival, Growth };
    for (First first : {First::Arrival, First::Growth}) {
        SCOPED_TRACE(first == First::Arrival ? "the reply waits first" : "the answer waits first");
        testing::HangAlarm alarm(120);
        MemoryAccount account;
        account.set_whole(100);
        const std::atomic<bool> never(false);
        MemoryAccount::Charge peer;
        ASSERT_EQ(account.reserve_more(peer, 60, never, Kind::Peer), Reserved::Taken);
        MemoryAccount::Charge answer = account.count(50, Kind::Answer);
        std::atomic<Reserved> arrived = Reserved::Waits;
        std::thread arrival;
        if (first == First::Arrival) {
            arrival = std::thread([&] { arrived = peer.mark_arrived(never); });
            ASSERT_TRUE(testing::eventually([&] { return account.waiting() == 1; }, 30s));
            EXPECT_EQ(account.reserve_more(answer, 30, never), Reserved::Taken);
        } else {
            Reserved grown = Reserved::Waits;
            std::thread growth([&] { grown = account.reserve_more(answer, 30, never); });
            ASSERT_TRUE(testing::eventually([&] { return account.waiting() == 1; }, 30s));
            arrival = std::thread([&] { arrived = peer.mark_arrived(never); });
            growth.join();
            EXPECT_EQ(grown, Reserved::Taken);
        }
        EXPECT_EQ(answer.bytes(), 80u);
        EXPECT_EQ(arrived.load(), Reserved::Waits);
        answer.release();
        arrival.join();
        EXPECT_EQ(arrived.load(), Reserved::Taken);
        EXPECT_EQ(account.counted(), 60u);
        MemoryAccount::Charge input;
        EXPECT_FALSE(account.try_reserve_input(input, 50));
        peer.release();
        EXPECT_EQ(account.counted(), 0u);
    }
}

// A reply waiting to come in beside another answer is counted by input: a steady run of lines
// beside that answer cannot keep taking the room the reply waits for.
TEST(MemoryAccount, InputCountsAReplyWaitingToComeIn) {
    using Kind = MemoryAccount::Kind;
    testing::HangAlarm alarm(120);
    MemoryAccount account;
    account.set_whole(100);
    const std::atomic<bool> never(false);
    MemoryAccount::Charge peer;
    ASSERT_EQ(account.reserve_more(peer, 60, never, Kind::Peer), MemoryAccount::Reserved::Taken);
    MemoryAccount::Charge answer = account.count(50, Kind::Answer);
    MemoryAccount::Charge input;
    // Before the reply begins to arrive, input looks past its room.
    EXPECT_TRUE(account.try_reserve_input(input, 30));
    input.release();
    std::atomic<MemoryAccount::Reserved> arrived = MemoryAccount::Reserved::Waits;
    std::thread arrival([&] { arrived = peer.mark_arrived(never); });
    ASSERT_TRUE(testing::eventually([&] { return account.waiting() == 1; }, 30s));
    // Waiting to come in, it is counted: the line waits for the answer beside it.
    EXPECT_FALSE(account.try_reserve_input(input, 30));
    answer.release();
    arrival.join();
    EXPECT_EQ(arrived.load(), MemoryAccount::Reserved::Taken);
    peer.release();
    EXPECT_EQ(account.counted(), 0u);
}

TEST(MemoryAccount, AStopEndsTheWait) {
    MemoryAccount account;
    account.set_whole(100);
    const std::atomic<bool> never(false);
    auto held = account.reserve(100, never);
    ASSERT_TRUE(held);
    std::atomic<bool> stopped(false);
    std::optional<MemoryAccount::Charge> refused;
    bool answered = false;
    std::thread waiter([&] {
        refused = account.reserve(10, stopped);
        answered = true;
    });
    ASSERT_TRUE(testing::eventually([&] { return account.waiting() == 1; }, 30s));
    stopped = true;
    account.wake_waiters();
    waiter.join();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(refused);
    EXPECT_EQ(account.counted(), 100u);
}

// Answers queued for a reader that has not taken them yet are counted until they are written, not
// beyond, also one that waits for the writer's room: a buffer that does not fit beside them waits
// for the reader, and goes once it has read.
TEST(MemoryAccount, QueuedAnswersStayCountedUntilWrittenAndABufferWaitsForThem) {
    MemoryAccount& account = MemoryAccount::process();
    constexpr std::size_t k_line = std::size_t{6} << 20;
    constexpr std::size_t k_buffer = std::size_t{4} << 20;
    std::size_t before = account.counted();
    account.set_whole(before + (std::size_t{8} << 20));
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    auto writer = LineWriter::start(ends[1]);
    ASSERT_TRUE(writer) << writer.error();
    JsonPieces line;
    line.emplace_back(std::string(k_line, 'x'));
    (*writer)->line(std::move(line));
    EXPECT_GE(account.counted(), before + k_line);
    // The next line waits for the writer's room, counted.
    constexpr std::size_t k_next = std::size_t{1} << 20;
    std::thread next([&] {
        JsonPieces text;
        text.emplace_back(std::string(k_next, 'y'));
        (*writer)->line(std::move(text));
    });
    EXPECT_TRUE(
        testing::eventually([&] { return account.counted() >= before + k_line + k_next; }, 30s));

    const std::atomic<bool> never(false);
    std::optional<MemoryAccount::Charge> buffer;
    std::thread waiter([&] { buffer = account.reserve(k_buffer, never); });
    ASSERT_TRUE(testing::eventually([&] { return account.waiting() == 1; }, 30s));
    EXPECT_FALSE(buffer);
    // The reader takes the line and its end.
    std::size_t read = 0;
    static char piece[65536];
    while (read < k_line + 1 + k_next + 1) {
        auto count = ::read(ends[0], piece, sizeof piece);
        ASSERT_GT(count, 0);
        read += static_cast<std::size_t>(count);
    }
    waiter.join();
    next.join();
    ASSERT_TRUE(buffer);
    EXPECT_TRUE(testing::eventually([&] { return account.counted() == before + k_buffer; }, 30s));
    buffer.reset();
    account.set_whole(0);
    ::close(ends[0]);
    ::close(ends[1]);
}

} // namespace
} // namespace quillora

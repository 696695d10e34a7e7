// The process's memory account: an answer's buffer waits for room beside what is counted, a lone
// answer larger than the whole still goes, and a stop ends the wait.

#include "platform/runtime/memory_account.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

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

} // namespace
} // namespace quillora

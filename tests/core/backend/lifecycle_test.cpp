#include "core/backend/lifecycle.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// An agent program that never answers: records what it is asked and when it must give up.
class SilentAgent final : public AgentClient {
  public:
    explicit SilentAgent(std::map<std::string, std::string> turns) : m_turns(std::move(turns)) {}

    Result<std::map<std::string, std::string>> running_turns() override { return m_turns; }

    Result<Json> request(const std::string& method, Json params,
                         std::chrono::steady_clock::time_point deadline) override {
        std::lock_guard lock(m_mutex);
        requests.push_back(
            {method, std::move(params), deadline - std::chrono::steady_clock::now()});
        return failure("Codex request timed out; check the session before retrying");
    }

    void terminate_and_wait() override { terminated = true; }

    struct Request {
        std::string method;
        Json params;
        std::chrono::steady_clock::duration allowed;
    };
    std::mutex m_mutex;
    std::vector<Request> requests;
    std::atomic<bool> terminated = false;

  private:
    std::map<std::string, std::string> m_turns;
};

TEST(Lifecycle, OperationsAreCountedAndRefusedAfterShutdown) {
    TempDir dir;
    testing::TestBackend test(dir.path());
    {
        auto first = begin_operation(test.backend);
        auto second = begin_operation(test.backend);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(test.backend->lifecycle.lock_ignoring_poison()->active, 2u);
        auto moved = std::move(*first);
        EXPECT_EQ(test.backend->lifecycle.lock_ignoring_poison()->active, 2u);
    }
    EXPECT_EQ(test.backend->lifecycle.lock_ignoring_poison()->active, 0u);

    test.backend->latex.record_build("/p", {"/p/.orvel/build", "main"});
    shutdown_backend(test.backend);
    auto refused = begin_operation(test.backend);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Backend is shutting down");
    EXPECT_TRUE(test.backend->shutdown.current());
    EXPECT_FALSE(test.backend->latex.find_build("/p").has_value());
    auto lifecycle = test.backend->lifecycle.lock_ignoring_poison();
    EXPECT_TRUE(lifecycle->shutting_down);
    EXPECT_TRUE(lifecycle->shut_down);
}

TEST(Lifecycle, PoisonedLifecycleRefusesNewOperationsButShutdownCarriesOn) {
    TempDir dir;
    testing::TestBackend test(dir.path());
    auto task = spawn([&] {
        auto lifecycle = test.backend->lifecycle.lock();
        throw std::runtime_error("failed while counting");
    });
    ASSERT_FALSE(task.join().has_value());
    auto refused = begin_operation(test.backend);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "poisoned lock: another task failed inside");
    shutdown_backend(test.backend);
    EXPECT_TRUE(test.backend->lifecycle.lock_ignoring_poison()->shut_down);
}

TEST(Lifecycle, ShutdownWaitsForOpenOperationsAfterSettingTheSignal) {
    TempDir dir;
    testing::TestBackend test(dir.path());
    auto guard = begin_operation(test.backend);
    ASSERT_TRUE(guard.has_value());
    auto signal = test.backend.subscribe_shutdown();

    auto shutdown = spawn([&] { shutdown_backend(test.backend); });
    // The signal is set before shutdown starts waiting for the operation.
    ASSERT_EQ(signal.wait_for_change(), WatchReceiver<bool>::Wake::Changed);
    EXPECT_TRUE(signal.current());
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(shutdown.is_finished());
    EXPECT_FALSE(test.backend->lifecycle.lock_ignoring_poison()->shut_down);

    { auto released = std::move(*guard); }
    ASSERT_TRUE(shutdown.join().has_value());
    EXPECT_TRUE(test.backend->lifecycle.lock_ignoring_poison()->shut_down);
}

TEST(Lifecycle, EarlierCloseLeavesAPendingWakeUpThatIsHarmless) {
    TempDir dir;
    testing::TestBackend test(dir.path());
    { auto guard = begin_operation(test.backend); } // raises the idle signal with no waiter
    shutdown_backend(test.backend);
    EXPECT_TRUE(test.backend->lifecycle.lock_ignoring_poison()->shut_down);
}

TEST(Lifecycle, OperationsRacingShutdownAreNeverLost) {
    for (int round = 0; round < 20; ++round) {
        TempDir dir;
        testing::TestBackend test(dir.path());
        std::atomic<int> started_after_shutdown = 0;
        std::vector<std::thread> workers;
        for (int t = 0; t < 6; ++t)
            workers.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    auto guard = begin_operation(test.backend);
                    if (!guard)
                        return;
                    if (test.backend->lifecycle.lock_ignoring_poison()->shut_down)
                        ++started_after_shutdown;
                    std::this_thread::yield();
                }
            });
        shutdown_backend(test.backend);
        EXPECT_EQ(test.backend->lifecycle.lock_ignoring_poison()->active, 0u);
        for (auto& worker : workers)
            worker.join();
        EXPECT_EQ(started_after_shutdown, 0);
    }
}

TEST(Lifecycle, ConcurrentAndRepeatedShutdownsDoTheWorkOnce) {
    TempDir dir;
    testing::TestBackend test(dir.path());
    auto agent = std::make_shared<SilentAgent>(std::map<std::string, std::string>{{"t1", "u1"}});
    *test.backend->agent.client_slot.lock() = agent;

    std::vector<Task<void>> calls;
    for (int i = 0; i < 4; ++i)
        calls.push_back(spawn([&] { shutdown_backend(test.backend); }));
    for (auto& call : calls)
        ASSERT_TRUE(call.join().has_value());
    shutdown_backend(test.backend);
    EXPECT_EQ(agent->requests.size(), 1u);
    EXPECT_FALSE(*test.backend->agent.client_slot.lock());
}

TEST(Lifecycle, RunningTurnsAreInterruptedWithinTwoSecondsEvenWithoutSessions) {
    TempDir dir;
    testing::TestBackend test(dir.path());
    testing::write_text(dir / "data" / "sessions.json", "{ not json");
    auto agent = std::make_shared<SilentAgent>(
        std::map<std::string, std::string>{{"thread-a", "turn-1"}, {"thread-b", "turn-2"}});
    *test.backend->agent.client_slot.lock() = agent;

    shutdown_backend(test.backend);
    ASSERT_EQ(agent->requests.size(), 2u);
    for (const auto& request : agent->requests) {
        EXPECT_EQ(request.method, "turn/interrupt");
        EXPECT_LE(request.allowed, 2s);
        EXPECT_GT(request.allowed, 1s);
    }
    EXPECT_EQ(agent->requests[0].params, (Json{{"threadId", "thread-a"}, {"turnId", "turn-1"}}));
    EXPECT_TRUE(agent->terminated);
}

TEST(Lifecycle, ShutdownWaitsForBackgroundTasks) {
    TempDir dir;
    testing::TestBackend test(dir.path());
    std::atomic<bool> finished = false;
    test.backend->agent.background_tasks.lock_ignoring_poison()->push_back(spawn([&] {
        std::this_thread::sleep_for(30ms);
        finished = true;
    }));
    test.backend->agent.background_tasks.lock_ignoring_poison()->push_back(
        spawn([] { throw std::runtime_error("ignored"); }));
    shutdown_backend(test.backend);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(test.backend->agent.background_tasks.lock_ignoring_poison()->empty());
}

} // namespace
} // namespace quillora

/*
 * Exercises how the backend counts open operations and how its shutdown refuses new ones, waits
 * for open ones, interrupts running agent turns and joins background tasks. The tests build a
 * backend on a temporary folder, open guards with begin_operation or plant a fake agent or task
 * straight in the backend's fields, call shutdown_backend and check what is left. Lifecycle state
 * is read through lock_ignoring_poison, so the checks still work after a task has thrown while
 * holding the lock. Threads and tasks capture locals by reference, so they must be joined before
 * those locals go.
 */
#include "core/backend/lifecycle.hpp"
#include "core/backend/state_store.hpp"
#include "core/history/history_state.hpp"
#include "platform/fs/file_lock.hpp"
#include "shell/host_messages.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <unistd.h>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// An agent program that never answers: records what it is asked and when it must give up.
class SilentAgent final : public AgentClient {
  public:
    // Maps a thread id to the id of the turn running in it; shutdown is expected to send one
    // interrupt for each entry.
    explicit SilentAgent(std::map<std::string, std::string> turns) : m_turns(std::move(turns)) {}

    Result<std::map<std::string, std::string>> running_turns() override { return m_turns; }

    // Fails at once instead of waiting for the deadline, which keeps the tests fast. The time left
    // is worked out on arrival, because the absolute deadline alone would not show how long the
    // caller had allowed.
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
    // The tests read this without the mutex, which is sound only because they do so after
    // shutdown_backend has returned.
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
        // Moving a guard hands over its share of the count. Three guard objects are destroyed at
        // the end of this block but only two operations were counted, so the moved-from one must
        // not count down again.
        auto moved = std::move(*first);
        EXPECT_EQ(test.backend->lifecycle.lock_ignoring_poison()->active, 2u);
    }
    EXPECT_EQ(test.backend->lifecycle.lock_ignoring_poison()->active, 0u);

    // Recorded only so that the check below can show that shutdown forgets the known builds.
    test.backend->latex.record_build("/p", {"/p/.orvel/build", "main"});
    shutdown_backend(test.backend);
    auto refused = begin_operation(test.backend);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Backend is shutting down");
    EXPECT_TRUE(test.backend->shutdown.current());
    EXPECT_FALSE(test.backend->latex.find_build("/p").has_value());
    // This keeps the lifecycle locked until the test ends. Being declared after the backend, it is
    // destroyed first, so the lock is released before the backend goes.
    auto lifecycle = test.backend->lifecycle.lock_ignoring_poison();
    EXPECT_TRUE(lifecycle->shutting_down);
    EXPECT_TRUE(lifecycle->shut_down);
}

TEST(Lifecycle, PoisonedLifecycleRefusesNewOperationsButShutdownCarriesOn) {
    TempDir dir;
    testing::TestBackend test(dir.path());
    // The exception leaves the task while the lock is held, which poisons the lock; join then
    // reports the failure instead of rethrowing.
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
    // Subscribed before the shutdown starts, so the change cannot slip past unseen.
    auto signal = test.backend.subscribe_shutdown();

    auto shutdown = spawn([&] { shutdown_backend(test.backend); });
    // The signal is set before shutdown starts waiting for the operation.
    ASSERT_EQ(signal.wait_for_change(), WatchReceiver<bool>::Wake::Changed);
    EXPECT_TRUE(signal.current());
    // Gives a shutdown that wrongly ignores the open guard time to finish and be caught. A correct
    // one cannot finish here however long the sleep lasts, so slow machines cause no false
    // failure.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(shutdown.is_finished());
    EXPECT_FALSE(test.backend->lifecycle.lock_ignoring_poison()->shut_down);

    { auto released = std::move(*guard); }
    // The block above moved the guard into a local that died at once, closing the last operation;
    // without that this join would never return.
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
    // A shutdown is final, so each round needs a new backend; repeating gives the race different
    // interleavings.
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
                    // Checked while the guard is still held: shutdown may not complete as long as
                    // an operation is open, so seeing shut_down here means that one slipped
                    // through.
                    if (test.backend->lifecycle.lock_ignoring_poison()->shut_down)
                        ++started_after_shutdown;
                    std::this_thread::yield();
                }
            });
        shutdown_backend(test.backend);
        // Workers may still be calling begin_operation at this point, so this also shows that
        // refused attempts leave the count alone.
        EXPECT_EQ(test.backend->lifecycle.lock_ignoring_poison()->active, 0u);
        for (auto& worker : workers)
            worker.join();
        EXPECT_EQ(started_after_shutdown, 0);
    }
}

TEST(Lifecycle, ConcurrentAndRepeatedShutdownsDoTheWorkOnce) {
    TempDir dir;
    testing::TestBackend test(dir.path());
    // With a single running turn, the number of requests tells how many times the interrupting was
    // done.
    auto agent = std::make_shared<SilentAgent>(std::map<std::string, std::string>{{"t1", "u1"}});
    *test.backend->agent.client_slot.lock() = agent;

    std::vector<Task<void>> calls;
    for (int i = 0; i < 4; ++i)
        calls.push_back(spawn([&] { shutdown_backend(test.backend); }));
    for (auto& call : calls)
        ASSERT_TRUE(call.join().has_value());
    // A fifth call, after the four concurrent ones have ended, must also return without a second
    // interrupt.
    shutdown_backend(test.backend);
    EXPECT_EQ(agent->requests.size(), 1u);
    // Shutdown empties the slot; the test's own shared pointer keeps the agent alive for these
    // checks.
    EXPECT_FALSE(*test.backend->agent.client_slot.lock());
}

TEST(Lifecycle, RunningTurnsAreInterruptedWithinTwoSecondsEvenWithoutSessions) {
    TempDir dir;
    testing::TestBackend test(dir.path());
    // An unreadable session list must not stop the interrupts, since the running turns come from
    // the agent itself.
    testing::write_text(dir / "data" / "sessions.json", "{ not json");
    auto agent = std::make_shared<SilentAgent>(
        std::map<std::string, std::string>{{"thread-a", "turn-1"}, {"thread-b", "turn-2"}});
    *test.backend->agent.client_slot.lock() = agent;

    shutdown_backend(test.backend);
    ASSERT_EQ(agent->requests.size(), 2u);
    for (const auto& request : agent->requests) {
        EXPECT_EQ(request.method, "turn/interrupt");
        // The time left is measured on arrival, so it falls a little short of the full two
        // seconds. The lower bound shows that the second request still gets most of its time.
        EXPECT_LE(request.allowed, 2s);
        EXPECT_GT(request.allowed, 1s);
    }
    // A std::map is walked in key order, so thread-a comes before thread-b.
    EXPECT_EQ(agent->requests[0].params, (Json{{"threadId", "thread-a"}, {"turnId", "turn-1"}}));
    // The agent is ended even though both interrupts failed.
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
    // A task that throws must neither stop the shutdown nor stay in the list.
    test.backend->agent.background_tasks.lock_ignoring_poison()->push_back(
        spawn([] { throw std::runtime_error("ignored"); }));
    shutdown_backend(test.backend);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(test.backend->agent.background_tasks.lock_ignoring_poison()->empty());
}

// Another instance holds the data folder's lock (another open file stands for it) from before
// this backend starts: the start-up recovery waits for it in the background, operations that
// need the recovery wait too, and those that do not start at once. The shutdown ends every one
// of these waits with its message, and itself waits for none of them.
TEST(Lifecycle, LockWaitsAndTheStartUpRecoveryEndAtShutdown) {
    ::alarm(120); // a wait that the shutdown does not end fails the test instead of hanging it
    TempDir dir;
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "project");
    auto other_instance = FileLock::acquire(dir / "data");
    ASSERT_TRUE(other_instance) << other_instance.error();
    // The history lock is taken on the project folder, so it needs a holder of its own to make
    // lock_history wait.
    auto history_holder = FileLock::acquire(dir / "project");
    ASSERT_TRUE(history_holder) << history_holder.error();
    auto backend = create_backend({dir / "data", dir / "home", dir / "temp"},
                                  std::make_shared<testing::RecordingSink>(),
                                  std::make_shared<ShellHostMessages>());
    ASSERT_TRUE(backend) << backend.error();
    {
        auto unneeded = begin_operation(*backend, StartUpRecovery::NotNeeded);
        EXPECT_TRUE(unneeded) << unneeded.error();
    }
    // The recovery cannot have finished, because other_instance still holds the data folder's
    // lock.
    EXPECT_FALSE((*backend)->start_up.recovered.is_open());

    // The threads fill these in place; they are read only after the joins, which make the results
    // visible here.
    std::optional<Result<OperationGuard>> operation;
    std::optional<Result<DataFolderGuard>> data_lock;
    std::optional<Result<HistoryGuard>> history;
    std::thread operation_thread([&] { operation.emplace(begin_operation(*backend)); });
    std::thread data_thread(
        [&] { data_lock.emplace(lock_data_folder_across_processes(*backend)); });
    std::thread history_thread([&] {
        auto shutdown = backend->subscribe_shutdown();
        history.emplace(lock_history(dir / "project", &shutdown));
    });
    std::this_thread::sleep_for(100ms); // most likely all waiting by now; either way they end
    shutdown_backend(*backend);
    operation_thread.join();
    data_thread.join();
    history_thread.join();
    ASSERT_TRUE(operation && data_lock && history);
    ASSERT_FALSE(*operation);
    EXPECT_EQ(operation->error(), "Backend is shutting down");
    ASSERT_FALSE(*data_lock);
    EXPECT_EQ(data_lock->error(), "Backend is shutting down");
    ASSERT_FALSE(*history);
    EXPECT_EQ(history->error(), "Backend is shutting down");
    // Opened by the shutdown although the recovery never got its lock, so that operations waiting
    // on it could leave.
    EXPECT_TRUE((*backend)->start_up.recovered.is_open());
    EXPECT_TRUE((*backend)->start_up.jobs.idle());

    // A free lock is still taken after the shutdown: its own steps find the stores.
    other_instance = failure("released");
    // Assigning a failure above destroyed the held lock, so the call that was refused before now
    // succeeds even with the shutdown signal set.
    EXPECT_TRUE(lock_data_folder_across_processes(*backend));
    ::alarm(0);
}

} // namespace
} // namespace quillora

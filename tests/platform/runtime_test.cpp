/*
 * Checks the threading primitives one by one: the pool behind spawn, Watch, AsyncMutex,
 * PoisonMutex, Semaphore and Notify. Watch recurs as the shutdown signal that cancels a blocked
 * lock or acquire. Short sleeps make it likely that one thread is already blocked when another
 * acts, while the expected results hold in either order wherever a signal may come first. The pool
 * is global and shared between tests, so a test that occupies its workers or makes thread starts
 * fail has to undo that before it ends.
 */
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/poison_mutex.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/runtime/thread_start.hpp"
#include "platform/runtime/watch.hpp"
#include "tests/support/busy_pool.hpp"
#include "tests/support/forked_child.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quillora {
namespace {

using namespace std::chrono_literals;

TEST(ThreadPool, SpawnedTasksRunConcurrentlyAndJoinTheirValues) {
    // Every task waits for all the others: this only finishes when the pool grows to run them
    // side by side.
    constexpr int k_tasks = 24;
    std::atomic<int> arrived = 0;
    std::vector<Task<int>> tasks;
    for (int i = 0; i < k_tasks; ++i)
        tasks.push_back(spawn([i, &arrived] {
            // The counter works as a barrier: no task returns until all 24 have started, so a pool
            // capped at fewer workers would hang here instead of failing an expectation.
            ++arrived;
            while (arrived.load() < k_tasks)
                std::this_thread::yield();
            return i * i;
        }));
    for (int i = 0; i < k_tasks; ++i) {
        auto value = tasks[i].join();
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(*value, i * i);
    }
}

TEST(ThreadPool, EscapedExceptionBecomesTheJoinFailure) {
    auto standard = spawn([]() -> int { throw std::runtime_error("boom"); });
    auto other = spawn([] { throw 42; });
    auto result = standard.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "boom");
    // A thrown int has no what() to report, so the failure carries a fixed text.
    EXPECT_EQ(other.join().error(), "unknown panic");
}

// A process at its thread limit: when the pool needs a new worker and the start fails, the job
// comes back as a failure, destroyed unrun and never queued for a later worker, and the count of
// workers stays as it was. Every start fails here, so the jobs go first to the idle workers.
TEST(ThreadPool, AThreadStartThatFailsGivesTheJobBackAsAFailure) {
    const std::string refusal = "Failed to start a thread: Resource temporarily unavailable";
    testing::Gate gate;
    auto busy = testing::occupy_idle_workers(gate);
    EXPECT_EQ(spawn([] {}).join().error(), refusal);
    std::atomic<bool> ran = false;
    // The job's capture holds a second reference, so a count back at 1 proves that the closure and
    // any copies of it are gone.
    auto sentinel = std::make_shared<int>(0);
    std::size_t workers = ThreadPool::global().worker_count();
    auto refused = ThreadPool::global().submit([&ran, sentinel] { ran = true; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), refusal);
    EXPECT_EQ(sentinel.use_count(), 1) << "the job was destroyed unrun";
    EXPECT_EQ(ThreadPool::global().worker_count(), workers);

    // Thread starts are restored before the gate opens, so the spawn at the end can get a worker
    // whether or not an idle one is ready.
    fail_thread_starts(0);
    gate.open();
    for (auto& task : busy)
        EXPECT_TRUE(task.join());
    // Had the refused job been queued, a worker would have taken it before this one.
    EXPECT_EQ(spawn([] { return 1; }).join().value(), 1);
    EXPECT_FALSE(ran.load());
}

// The main thread ends the process while a job runs: the job, and one that it starts meanwhile,
// finish before the statics are destroyed (each says so on a pipe, the static last).
TEST(ThreadPool, TheProcessEndsOnlyOnceItsJobsHaveRun) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    pid_t child = testing::fork_when_threads_sleep();
    if (child == 0) {
        ::close(pipe_ends[0]);
        int out = pipe_ends[1];
        struct SaysWhenGone {
            int fd;
            ~SaysWhenGone() { (void)!::write(fd, "S", 1); }
        };
        testing::skip_leak_check_at_exit();
        static SaysWhenGone static_object{out};
        (void)spawn([out] {
            std::this_thread::sleep_for(200ms);
            (void)spawn([out] { (void)!::write(out, "B", 1); });
            (void)!::write(out, "A", 1);
        });
        // std::exit runs the destructors of statics, which _exit would skip, and it is called
        // while the first job is still asleep.
        std::exit(0);
    }
    ::close(pipe_ends[1]);
    std::string heard;
    char letter = 0;
    // read returns 0 once every write end is closed. The parent has closed its own copy, so the
    // loop ends when the child is gone.
    while (::read(pipe_ends[0], &letter, 1) == 1)
        heard.push_back(letter);
    ::close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The second job is spawned before the first writes its letter, so A and B may arrive in
    // either order, but S has to come last.
    EXPECT_TRUE(heard == "ABS" || heard == "BAS") << heard;
}

TEST(Watch, ReceiversSeeChangesAndTheSendersRelease) {
    // Held by pointer so that the sender can be destroyed below while its receivers live on.
    auto watch = std::make_unique<Watch<bool>>(false);
    auto receiver = watch->subscribe();
    EXPECT_FALSE(receiver.has_changed());
    EXPECT_EQ(receiver.wait_for_change(std::chrono::steady_clock::now() + 10ms),
              WatchReceiver<bool>::Wake::TimedOut);

    std::thread sender([&] {
        std::this_thread::sleep_for(20ms);
        watch->send(true);
    });
    EXPECT_EQ(receiver.wait_for_change(), WatchReceiver<bool>::Wake::Changed);
    EXPECT_TRUE(receiver.current());
    sender.join();

    // A change that happened before the wait is not lost.
    auto late = watch->subscribe();
    // The value is already true, so this shows that a send counts as a change even when it stores
    // an equal value.
    watch->send(true);
    EXPECT_EQ(late.wait_for_change(), WatchReceiver<bool>::Wake::Changed);
    // Each receiver keeps its own record of what it has seen: the wait by `late` does not use up
    // the change for this one.
    EXPECT_EQ(receiver.wait_for_change(), WatchReceiver<bool>::Wake::Changed);

    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        watch.reset();
    });
    // Destroying the sender wakes a blocked receiver with Closed, so a wait without a deadline
    // cannot outlive its Watch.
    EXPECT_EQ(receiver.wait_for_change(), WatchReceiver<bool>::Wake::Closed);
    closer.join();
    EXPECT_TRUE(receiver.is_closed());
}

TEST(Watch, ManyWaitersAreAllWoken) {
    Watch<bool> watch(false);
    std::atomic<int> woken = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 16; ++i) {
        // Subscribing here, before the send, means that a thread which reaches its wait late still
        // finds the change. Subscribing inside the thread could miss it and block for ever.
        auto receiver = watch.subscribe();
        waiters.emplace_back([receiver, &woken]() mutable {
            if (receiver.wait_for_change() == WatchReceiver<bool>::Wake::Changed)
                ++woken;
        });
    }
    watch.send(true);
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(woken, 16);
}

TEST(AsyncMutex, SerialisesHoldersAcrossThreads) {
    AsyncMutex<int> mutex(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto guard = mutex.lock();
                int seen = *guard;
                // Yielding between the read and the write invites other threads in, so without
                // exclusion updates would be lost and the total would fall short of 8 * 2000 =
                // 16000.
                std::this_thread::yield();
                *guard = seen + 1;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(*mutex.lock(), 16000);
}

TEST(AsyncMutex, LockRacedAgainstTheSignal) {
    AsyncMutex<> mutex;
    Watch<bool> shutdown(false);

    // Free lock: taken, even with a receiver attached.
    auto receiver = shutdown.subscribe();
    { ASSERT_TRUE(mutex.lock_or_cancel(receiver).has_value()); }

    auto held = mutex.lock();
    EXPECT_FALSE(mutex.try_lock().has_value());
    std::thread signaller([&] {
        std::this_thread::sleep_for(30ms);
        shutdown.send(true);
    });
    // The lock stays held throughout, so this call can end only through the signal. It leaves the
    // change unconsumed, which is why the same receiver cancels again below.
    EXPECT_FALSE(mutex.lock_or_cancel(receiver).has_value());
    signaller.join();

    // A change that happened before the call cancels at once.
    EXPECT_FALSE(mutex.lock_or_cancel(receiver).has_value());

    // A fresh receiver waits for the holder.
    auto fresh = shutdown.subscribe();
    // The guard moves into another thread and is released there, so a lock need not be released by
    // the thread that took it.
    std::thread releaser([guard = std::move(held)]() mutable {
        std::this_thread::sleep_for(20ms);
        // Moving the guard into a local releases it when the body ends, not when the closure
        // happens to be destroyed.
        auto released = std::move(guard);
    });
    EXPECT_TRUE(mutex.lock_or_cancel(fresh).has_value());
    releaser.join();
}

TEST(AsyncMutex, ArrivalOrderAdmitsWaitersOldestFirst) {
    AsyncMutex<std::vector<int>> mutex(LockOrder::Arrival);
    Watch<bool> shutdown(false);
    auto held = mutex.lock();
    // Waiting for the queue to reach a known length fixes the arrival order: the next thread
    // starts only after the previous one has its place.
    auto wait_until_queued = [&](std::size_t count) {
        while (mutex.queued_waiters() != count)
            std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        if (i == 3) {
            // A waiter that gives up leaves its place to the ones behind it.
            auto receiver = shutdown.subscribe();
            std::thread quitter([&mutex, receiver]() mutable {
                EXPECT_FALSE(mutex.lock_or_cancel(receiver).has_value());
            });
            // Waiters 0, 1 and 2 are queued already, so the quitter makes four. Once it gives up
            // the count returns to 3, and waiter 3 then queues directly behind waiter 2.
            wait_until_queued(4);
            shutdown.send(true);
            quitter.join();
            wait_until_queued(3);
        }
        threads.emplace_back([&mutex, i] {
            auto guard = mutex.lock();
            guard->push_back(i);
        });
        wait_until_queued(static_cast<std::size_t>(i + 1));
    }
    EXPECT_FALSE(mutex.try_lock().has_value());
    { auto released = std::move(held); }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(*mutex.lock(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(mutex.queued_waiters(), 0u);
}

TEST(PoisonMutex, AnExceptionThroughAGuardPoisonsIt) {
    PoisonMutex<int> mutex(5);
    {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard.has_value());
        **guard = 6;
    }
    EXPECT_FALSE(mutex.is_poisoned());

    auto task = spawn([&] {
        auto guard = mutex.lock();
        **guard = 7;
        // The guard is destroyed while this exception unwinds, which poisons the mutex. The task
        // catches the exception and reports it through join.
        throw std::runtime_error("failed inside");
    });
    EXPECT_FALSE(task.join().has_value());
    EXPECT_TRUE(mutex.is_poisoned());
    auto again = mutex.lock();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
    // Poisoning does not roll the value back: the 7 written before the throw is still there.
    EXPECT_EQ(*mutex.lock_ignoring_poison(), 7);
}

TEST(PoisonMutex, AGuardTakenWhileUnwindingDoesNotPoison) {
    PoisonMutex<int> mutex(0);
    struct Cleanup {
        PoisonMutex<int>& mutex;
        // Runs while the exception from the try block is unwinding. The guard is both taken and
        // released during that unwinding, so a check for any exception in flight would poison
        // wrongly; what counts is an exception that began after the guard was taken.
        ~Cleanup() { auto guard = mutex.lock(); }
    };
    try {
        Cleanup cleanup{mutex};
        throw std::runtime_error("elsewhere");
    } catch (...) {
    }
    EXPECT_FALSE(mutex.is_poisoned());
}

TEST(Semaphore, PermitsLimitHoldersAndReturnWhenReleased) {
    Semaphore permits(3);
    std::vector<Semaphore::Permit> held;
    for (int i = 0; i < 3; ++i) {
        auto permit = permits.try_acquire();
        ASSERT_TRUE(permit.has_value());
        held.push_back(std::move(*permit));
    }
    EXPECT_FALSE(permits.try_acquire().has_value());

    std::atomic<bool> acquired = false;
    std::thread waiter([&] {
        auto permit = permits.acquire();
        acquired = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(acquired);
    // Destroying one permit lets the waiter through. Its own permit returns when its thread ends,
    // so with two still held 3 - 2 = 1 is available.
    held.pop_back();
    waiter.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(permits.available(), 1u);
}

TEST(Semaphore, AcquireRacedAgainstTheSignal) {
    Semaphore permits(1);
    Watch<bool> shutdown(false);
    auto receiver = shutdown.subscribe();
    auto held = permits.acquire();
    std::thread signaller([&] {
        std::this_thread::sleep_for(30ms);
        shutdown.send(true);
    });
    EXPECT_FALSE(permits.acquire_or_cancel(receiver).has_value());
    signaller.join();
    // The cancelled acquire neither took a permit nor gave one back, and `held` still has the
    // single one.
    EXPECT_EQ(permits.available(), 0u);
}

TEST(Semaphore, ConcurrentHoldersNeverExceedThePermits) {
    Semaphore permits(3);
    std::atomic<int> inside = 0;
    std::atomic<int> most = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto permit = permits.acquire();
                int now = ++inside;
                int seen = most.load();
                // Raises the recorded maximum without a lock. A failed exchange reloads `seen`: if
                // now is 2 and another thread has just stored 3, seen becomes 3 and the loop ends
                // without lowering it.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::yield();
                // Decremented before the permit is released at the end of the scope; the other way
                // round, a new holder could be counted alongside one that had already left.
                --inside;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_LE(most.load(), 3);
    EXPECT_EQ(permits.available(), 3u);
}

TEST(Notify, AWakeUpWithoutAWaiterIsKeptForTheNextWait) {
    Notify notify;
    notify.notify_one();
    notify.notify_one(); // at most one is stored
    EXPECT_TRUE(notify.wait_until(std::chrono::steady_clock::now() + 1s));
    // The first wait used up the stored wake-up, so two notifications in a row are worth one and
    // this wait times out.
    EXPECT_FALSE(notify.wait_until(std::chrono::steady_clock::now() + 10ms));
}

TEST(Notify, NoWakeUpIsLostBetweenACheckAndTheWait) {
    // The pattern shutdown uses: read a counter, then wait; the last decrement may land between.
    for (int round = 0; round < 200; ++round) {
        Notify idle;
        std::mutex mutex;
        int active = 1;
        std::thread closer([&] {
            std::lock_guard lock(mutex);
            if (--active == 0)
                idle.notify_one();
        });
        for (;;) {
            {
                // The mutex is released before the wait, so the closer can decrement and notify in
                // between. That wake-up is stored, the wait returns at once, and the next pass
                // sees active at 0.
                std::lock_guard lock(mutex);
                if (active == 0)
                    break;
            }
            // The deadline turns a lost wake-up into a failed assertion instead of a hang.
            ASSERT_TRUE(idle.wait_until(std::chrono::steady_clock::now() + 5s));
        }
        closer.join();
    }
}

} // namespace
} // namespace quillora

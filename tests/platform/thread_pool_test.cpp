// The pool's promise that a job never waits behind another, with thread starts that return late.
#include "platform/runtime/thread_pool.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/patience.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quillora {
namespace {

using namespace std::chrono_literals;

using testing::HangAlarm;

// The submission made while a new worker's start has not yet returned: a job that waits for the
// job the worker was started for. Were the worker free to take it, the first job would wait
// behind it for ever.
std::atomic<bool> g_waiter_wanted = false;
std::atomic<bool> g_first_ran = false;
std::atomic<bool> g_waiter_saw_first = false;
std::shared_ptr<Task<void>> g_waiter;

void submit_waiter_once() {
    if (!g_waiter_wanted.exchange(false))
        return;
    // Time for the new thread to be up and waiting, as a late return of its start leaves it.
    std::this_thread::sleep_for(50ms);
    g_waiter = std::make_shared<Task<void>>(spawn([] {
        while (!g_first_ran.load())
            std::this_thread::sleep_for(1ms);
        g_waiter_saw_first = true;
    }));
}

TEST(ThreadPoolPromise, AJobSubmittedWhileAStartIsUnderWayDoesNotTakeThatWorker) {
    HangAlarm alarm(120);
    // Every idle worker busy, so that the next job needs a new worker.
    std::atomic<bool> release = false;
    std::vector<Task<void>> busy;
    while (ThreadPool::global().worker_count() > busy.size() || busy.empty())
        busy.push_back(spawn([&release] {
            while (!release.load())
                std::this_thread::sleep_for(1ms);
        }));
    ThreadPool::set_start_returned_hook(submit_waiter_once);
    g_waiter_wanted = true;
    auto first = spawn([] { g_first_ran = true; });
    ThreadPool::set_start_returned_hook(nullptr);
    EXPECT_TRUE(first.join());
    ASSERT_TRUE(g_waiter);
    EXPECT_TRUE(g_waiter->join());
    EXPECT_TRUE(g_waiter_saw_first.load());
    release = true;
    for (auto& task : busy)
        EXPECT_TRUE(task.join());
    g_waiter.reset();
}

void start_returns_late() {
    thread_local std::minstd_rand random(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
}

// Many threads submit jobs that each submit a child job and wait for it, while every thread start
// returns late: every job runs and every wait ends.
TEST(ThreadPoolPromise, JobsThatWaitForTheirChildrenAllEndUnderLateThreadStarts) {
    HangAlarm alarm(240);
    ThreadPool::set_start_returned_hook(start_returns_late);
    constexpr int submitters = 24;
    constexpr int rounds = 15;
    std::atomic<int> ended = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < submitters; ++t)
        threads.emplace_back([&ended] {
            for (int round = 0; round < rounds; ++round) {
                auto parent = spawn([round] {
                    auto child = spawn([round] {
                        auto grandchild = spawn([round] { return round; });
                        auto value = grandchild.join();
                        return value ? *value : -1;
                    });
                    auto value = child.join();
                    return value ? *value : -1;
                });
                auto value = parent.join();
                ended += value && *value == round;
            }
        });
    for (auto& thread : threads)
        thread.join();
    ThreadPool::set_start_returned_hook(nullptr);
    EXPECT_EQ(ended.load(), submitters * rounds);
}

// Once the end of the process has closed the pool, a job is refused with a failure and destroyed
// unrun: its caller never waits for a job that was dropped.
TEST(ThreadPoolPromise, ASubmitAfterThePoolClosedIsAFailure) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    pid_t child = testing::fork_when_threads_sleep();
    if (child == 0) {
        ::close(pipe_ends[0]);
        struct SubmitsWhenGone {
            int fd;
            ~SubmitsWhenGone() {
                auto sentinel = std::make_shared<int>(0);
                auto submitted = ThreadPool::global().submit([sentinel] {});
                bool refused =
                    !submitted && submitted.error() == k_pool_closed && sentinel.use_count() == 1;
                (void)!::write(fd, refused ? "R" : "A", 1);
            }
        };
        // The child has none of its parent's other threads, so what they hold (a writer of an
        // earlier test held between two lines) looks leaked at its exit, in whatever order the
        // tests ran: it ends as soon as the object below has reported (exit handlers run last
        // registered first), before the leak check that the sanitizer registered at the start.
        std::atexit([] { ::_exit(0); });
        static SubmitsWhenGone static_object{pipe_ends[1]};
        (void)spawn([] {}).join();
        std::exit(0);
    }
    ::close(pipe_ends[1]);
    char heard = 0;
    EXPECT_EQ(::read(pipe_ends[0], &heard, 1), 1);
    ::close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(heard, 'R');
}

} // namespace
} // namespace quillora

// The one lock type for state shared with other instances: threads and processes take turns, a
// thread that holds it is refused at once instead of waiting for itself, and every failure is a
// value.
#include "platform/fs/cross_process_lock.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillora {
namespace {

using testing::TempDir;

// Whether a forked child can take the folder's advisory lock without waiting (exit 0) or not (1).
int child_can_lock(const std::filesystem::path& folder) {
    pid_t child = testing::fork_when_threads_sleep();
    if (child == 0) {
        auto lock = FileLock::try_acquire(folder);
        ::_exit(!lock ? 2 : lock->has_value() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CrossProcessLock, HeldAgainstProcessesAndRefusedToItsHolder) {
    ::alarm(60); // a thread waiting for itself ends the program instead of stopping the test
    TempDir dir;
    CrossProcessLock lock(dir.path());
    std::optional<CrossProcessLock::Guard> held;
    {
        auto taken = lock.lock();
        ASSERT_TRUE(taken) << taken.error();
        held.emplace(std::move(*taken));
    }
    EXPECT_TRUE(held->holds(lock));
    EXPECT_EQ(child_can_lock(dir.path()), 1);
    auto again = lock.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), k_lock_already_held_message);
    auto ignoring = lock.lock_ignoring_poison();
    ASSERT_FALSE(ignoring);
    EXPECT_EQ(ignoring.error(), k_lock_already_held_message);
    // Another thread waits for the holder rather than being refused.
    std::thread other([&] {
        auto taken = lock.lock();
        EXPECT_TRUE(taken) << taken.error();
    });
    held.reset();
    other.join();
    EXPECT_EQ(child_can_lock(dir.path()), 0);
    EXPECT_TRUE(lock.lock());
    ::alarm(0);
}

TEST(CrossProcessLock, FailuresAreValues) {
    TempDir dir;
    CrossProcessLock missing(dir / "missing");
    auto refused = missing.lock();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "No such file or directory (os error 2)");
    // The in-process part is free again after the failure.
    std::filesystem::create_directory(dir / "missing");
    EXPECT_TRUE(missing.lock());

    CrossProcessLock poisoned(dir.path());
    try {
        auto held = poisoned.lock();
        ASSERT_TRUE(held);
        throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
    }
    auto after = poisoned.lock();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), k_poisoned_lock_message);
    EXPECT_TRUE(poisoned.lock_ignoring_poison());
}

using namespace std::chrono_literals;

// The number of descriptors the process has open.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

enum class StopBy { SetBefore, SetWhileWaiting, SenderGone };

// Another holder keeps the folder's lock; a wait that can be stopped ends with nothing when the
// signal is set before it or while it waits, or when the signal's sender goes. Once it has ended
// it takes nothing: the moment the holder lets go, the lock is free for anyone, and the wait left
// no descriptor open.
TEST(FileLock, AWaitForAHeldLockEndsWhenStopped) {
    ::alarm(120); // a wait that is not stopped ends the program instead of hanging the test
    for (auto stop_by : {StopBy::SetBefore, StopBy::SetWhileWaiting, StopBy::SenderGone}) {
        SCOPED_TRACE(static_cast<int>(stop_by));
        TempDir dir;
        auto holder = FileLock::acquire(dir.path());
        ASSERT_TRUE(holder) << holder.error();
        std::size_t descriptors = open_descriptors();
        std::optional<Watch<bool>> signal(std::in_place, false);
        auto receiver = signal->subscribe();
        if (stop_by == StopBy::SetBefore)
            signal->send(true);
        std::optional<Result<std::optional<FileLock>>> outcome;
        std::thread waiter(
            [&] { outcome.emplace(FileLock::acquire_or_cancel(dir.path(), receiver)); });
        if (stop_by != StopBy::SetBefore) {
            std::this_thread::sleep_for(100ms); // most likely waiting by now; either way it ends
            if (stop_by == StopBy::SetWhileWaiting)
                signal->send(true);
            else
                signal.reset();
        }
        waiter.join();
        ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error() : "no outcome");
        EXPECT_FALSE(outcome->value().has_value());
        EXPECT_EQ(open_descriptors(), descriptors);
        holder = failure("released");
        for (int round = 0; round < 3; ++round) {
            auto taken = FileLock::try_acquire(dir.path());
            ASSERT_TRUE(taken && taken->has_value()) << "taken after the wait gave up";
            EXPECT_EQ(child_can_lock(dir.path()), 1);
        }
    }
    ::alarm(0);
}

TEST(FileLock, AStoppableWaitGetsTheLockWhenItIsReleasedAndAFreeOneEvenWhenStopped) {
    ::alarm(120);
    TempDir dir;
    Watch<bool> signal(false);
    {
        std::optional<FileLock> holder;
        holder.emplace(std::move(*FileLock::acquire(dir.path())));
        std::optional<Result<std::optional<FileLock>>> outcome;
        std::thread waiter(
            [&] { outcome.emplace(FileLock::acquire_or_cancel(dir.path(), signal.subscribe())); });
        std::this_thread::sleep_for(100ms); // most likely waiting by now; either way it ends
        EXPECT_FALSE(outcome.has_value());
        holder.reset();
        waiter.join();
        ASSERT_TRUE(outcome && *outcome && outcome->value().has_value());
        EXPECT_EQ(child_can_lock(dir.path()), 1);
    }
    EXPECT_EQ(child_can_lock(dir.path()), 0);
    signal.send(true);
    auto free = FileLock::acquire_or_cancel(dir.path(), signal.subscribe());
    ASSERT_TRUE(free && free->has_value());
    EXPECT_EQ(child_can_lock(dir.path()), 1);
    auto missing = FileLock::acquire_or_cancel(dir / "missing", signal.subscribe());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    ::alarm(0);
}

// Held by another thread or by another process, the lock's wait ends with the caller's message
// when the signal comes; the in-process side is free again afterwards, and a free lock is taken
// after the signal too. The refusal of the holder's own thread is unchanged.
TEST(CrossProcessLock, AWaitEndsWithTheCallersMessageWhenStopped) {
    ::alarm(120);
    for (bool other_process : {false, true}) {
        SCOPED_TRACE(other_process ? "another process holds it" : "another thread holds it");
        TempDir dir;
        CrossProcessLock lock(dir.path());
        std::optional<CrossProcessLock::Guard> thread_holder;
        std::optional<FileLock> process_holder; // another open file: as another process would
        if (other_process)
            process_holder.emplace(std::move(*FileLock::acquire(dir.path())));
        else
            thread_holder.emplace(std::move(*lock.lock()));
        Watch<bool> signal(false);
        auto receiver = signal.subscribe();
        std::optional<Result<CrossProcessLock::Guard>> outcome;
        std::thread waiter([&] { outcome.emplace(lock.lock(receiver, "stopped")); });
        std::this_thread::sleep_for(50ms); // most likely waiting by now; either way it ends
        signal.send(true);
        waiter.join();
        ASSERT_TRUE(outcome && !*outcome);
        EXPECT_EQ(outcome->error(), "stopped");
        thread_holder.reset();
        process_holder.reset();
        // Free at once: the ended wait holds nothing, not even for a moment.
        EXPECT_EQ(child_can_lock(dir.path()), 0);
        auto held = lock.lock(receiver, "stopped");
        ASSERT_TRUE(held);
        auto again = lock.lock_ignoring_poison(receiver, "stopped");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), k_lock_already_held_message);
    }
    ::alarm(0);
}

} // namespace
} // namespace quillora

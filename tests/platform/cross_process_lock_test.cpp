// The one lock type for state shared with other instances: threads and processes take turns, a
// thread that holds it is refused at once instead of waiting for itself, and every failure is a
// value.
#include "platform/fs/cross_process_lock.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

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
using testing::eventually;

// Polls (briefly) until `done` holds or `limit` passes.
// Whether the kernel lists a flock waiter blocked on `path` (a "->" line of /proc/locks naming
// its inode): the wait is under way in the system, not merely about to start.
bool someone_blocks_on(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return false;
    std::ifstream locks("/proc/locks");
    std::string line;
    std::string inode = ":" + std::to_string(status.st_ino) + " ";
    while (std::getline(locks, line))
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(inode) != std::string::npos)
            return true;
    return false;
}

enum class StopBy { SetBefore, SetWhileWaiting, SenderGone };

// Another holder keeps the folder's lock; a wait that can be stopped ends with nothing when the
// signal is set before it or while it waits, or when the signal's sender goes. The thread that
// waited in the system releases the lock as soon as it gets it, for nobody.
TEST(FileLock, AWaitForAHeldLockEndsWhenStopped) {
    ::alarm(120); // a wait that is not stopped ends the program instead of hanging the test
    for (auto stop_by : {StopBy::SetBefore, StopBy::SetWhileWaiting, StopBy::SenderGone}) {
        SCOPED_TRACE(static_cast<int>(stop_by));
        TempDir dir;
        auto holder = FileLock::acquire(dir.path());
        ASSERT_TRUE(holder) << holder.error();
        std::optional<Watch<bool>> signal(std::in_place, false);
        auto receiver = signal->subscribe();
        if (stop_by == StopBy::SetBefore)
            signal->send(true);
        std::optional<Result<std::optional<FileLock>>> outcome;
        std::thread waiter(
            [&] { outcome.emplace(FileLock::acquire_or_cancel(dir.path(), receiver)); });
        if (stop_by != StopBy::SetBefore) {
            ASSERT_TRUE(eventually([&] { return someone_blocks_on(dir.path()); }));
            if (stop_by == StopBy::SetWhileWaiting)
                signal->send(true);
            else
                signal.reset();
        }
        waiter.join();
        ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error() : "no outcome");
        EXPECT_FALSE(outcome->value().has_value());
        holder = failure("released");
        EXPECT_TRUE(eventually([&] {
            auto taken = FileLock::try_acquire(dir.path());
            return taken && taken->has_value();
        }));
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
        ASSERT_TRUE(eventually([&] { return someone_blocks_on(dir.path()); }));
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
        if (other_process)
            ASSERT_TRUE(eventually([&] { return someone_blocks_on(dir.path()); }));
        else
            std::this_thread::sleep_for(50ms); // most likely waiting by now; either way it ends
        signal.send(true);
        waiter.join();
        ASSERT_TRUE(outcome && !*outcome);
        EXPECT_EQ(outcome->error(), "stopped");
        thread_holder.reset();
        process_holder.reset();
        EXPECT_TRUE(eventually([&] { return lock.lock(receiver, "stopped").has_value(); }));
        auto held = lock.lock(receiver, "stopped");
        ASSERT_TRUE(held);
        auto again = lock.lock_ignoring_poison(receiver, "stopped");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), k_lock_already_held_message);
    }
    ::alarm(0);
}

// The number of descriptors the process has open.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// The thread that would wait for another process's hold cannot start: the wait fails with a value
// (or, for an exception of no standard type, lets it through), and either way the in-process
// part is free again and no descriptor stays open.
TEST(CrossProcessLock, AWaitingThreadThatCannotStartLeavesNothingHeld) {
    ::alarm(120); // a lock left held would make the last lock() wait for ever
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::optional<std::string> error; // none: the exception goes through
    };
    const std::vector<Case> cases = {
        {"no threads left",
         [] {
             throw std::system_error(
                 std::make_error_code(std::errc::resource_unavailable_try_again));
         },
         "Resource temporarily unavailable (os error 11)"},
        {"no memory", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {"not a standard exception", [] { throw 42; }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CrossProcessLock lock(dir.path());
        auto other_process = FileLock::acquire(dir.path()); // another open file, as another process
        ASSERT_TRUE(other_process) << other_process.error();
        std::size_t descriptors = open_descriptors();
        FileLock::set_wait_starter_for_testing([&](const std::function<void()>&) { c.fail(); });
        Watch<bool> signal(false);
        if (c.error) {
            auto failed = lock.lock(signal.subscribe(), "stopped");
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error(), *c.error);
        } else {
            EXPECT_THROW((void)lock.lock(signal.subscribe(), "stopped"), int);
        }
        FileLock::set_wait_starter_for_testing(nullptr);
        EXPECT_EQ(open_descriptors(), descriptors);
        other_process = failure("released");
        // Free again, for this thread and for another.
        {
            auto again = lock.lock(signal.subscribe(), "stopped");
            EXPECT_TRUE(again) << again.error();
        }
        std::thread other([&] { EXPECT_TRUE(lock.lock()); });
        other.join();
    }
    ::alarm(0);
}

} // namespace
} // namespace quillora

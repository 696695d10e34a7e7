// The one lock type for state shared with other instances: threads and processes take turns, a
// thread that holds it is refused at once instead of waiting for itself, and every failure is a
// value.
#include "platform/fs/cross_process_lock.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillora {
namespace {

using testing::TempDir;

// Whether a forked child can take the folder's advisory lock without waiting (exit 0) or not (1).
int child_can_lock(const std::filesystem::path& folder) {
    pid_t child = ::fork();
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

} // namespace
} // namespace quillora

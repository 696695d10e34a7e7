#pragma once

#include "platform/fs/file_lock.hpp"
#include "platform/result.hpp"
#include "platform/runtime/poison_mutex.hpp"

#include <atomic>
#include <filesystem>
#include <thread>

namespace quillora {

// What taking a lock again on the thread that holds it answers, instead of waiting for itself.
inline constexpr const char* k_lock_already_held_message =
    "Lock already held by this thread; pass its guard instead";

// A lock of one folder shared by the threads of this process and by every process that locks the
// same folder: an in-process mutex, then an advisory lock on the folder, both held by one Guard.
// Every such lock of the program (the data folder's, a repository's history) is of this type and
// fails the same way: with the poisoned-lock message, with the system's text when the folder
// cannot be locked, or with k_lock_already_held_message when the calling thread holds it already.
// It is not re-entrant: code that holds it passes its Guard (or calls a function whose name says
// that it expects the lock held) rather than calling one that takes it again. Thread-safe; a
// Guard is released on the thread that took it.
class CrossProcessLock {
  public:
    explicit CrossProcessLock(std::filesystem::path folder) : m_folder(std::move(folder)) {}
    CrossProcessLock(const CrossProcessLock&) = delete;
    CrossProcessLock& operator=(const CrossProcessLock&) = delete;

    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)), m_local(std::move(other.m_local)),
              m_shared(std::move(other.m_shared)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard();

        // Whether this guard holds `lock`.
        bool holds(const CrossProcessLock& lock) const { return m_owner == &lock; }

      private:
        friend class CrossProcessLock;
        Guard(CrossProcessLock* owner, PoisonMutex<>::Guard local, FileLock shared)
            : m_owner(owner), m_local(std::move(local)), m_shared(std::move(shared)) {}
        CrossProcessLock* m_owner;
        PoisonMutex<>::Guard m_local;
        FileLock m_shared;
    };

    // Waits for the in-process mutex, then for the folder's advisory lock (a link is followed).
    [[nodiscard]] Result<Guard> lock();
    // The same, carrying on after a holder failed inside (the folder may still fail).
    [[nodiscard]] Result<Guard> lock_ignoring_poison();

    const std::filesystem::path& folder() const { return m_folder; }

  private:
    [[nodiscard]] Result<Guard> finish_locking(PoisonMutex<>::Guard local);
    [[nodiscard]] bool held_by_this_thread() const;

    std::filesystem::path m_folder;
    PoisonMutex<> m_mutex;
    std::atomic<std::thread::id> m_holder{};
};

} // namespace quillora

#pragma once

#include "platform/fs/file_lock.hpp"
#include "platform/result.hpp"
#include "platform/runtime/poison_mutex.hpp"
#include "platform/runtime/watch.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quillora {

// What taking a lock again on the thread that holds it answers, instead of waiting for itself.
inline constexpr const char* k_lock_already_held_message =
    "Lock already held by this thread; pass its guard instead";

// A lock of one folder shared by the threads of this process and by every process that locks the
// same folder: an in-process mutex, then an advisory lock on the folder, both held by one Guard.
// Every such lock of the program (the data folder's, a repository's history) is of this type and
// fails the same way: with the poisoned-lock message (a holder left by an exception), with the
// system's text when the folder cannot be locked, with k_lock_already_held_message when the
// calling thread holds it already, or, for a wait given a stop signal, with the caller's message
// when the signal comes before the lock. No failure, an exception on the way included, leaves the
// in-process part held. It is not re-entrant: code that holds it passes its
// Guard (or calls a function whose name says that it expects the lock held) rather than calling
// one that takes it again. Thread-safe.
class CrossProcessLock {
  public:
    explicit CrossProcessLock(std::filesystem::path folder) : m_folder(std::move(folder)) {}
    CrossProcessLock(const CrossProcessLock&) = delete;
    CrossProcessLock& operator=(const CrossProcessLock&) = delete;

    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)), m_shared(std::move(other.m_shared)),
              m_exceptions_at_lock(other.m_exceptions_at_lock) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        // Releases the folder's lock, then the in-process one; an exception escaping through it
        // poisons the lock.
        ~Guard();

        // Whether this guard holds `lock`.
        bool holds(const CrossProcessLock& lock) const { return m_owner == &lock; }

      private:
        friend class CrossProcessLock;
        Guard(CrossProcessLock* owner, FileLock shared);
        CrossProcessLock* m_owner;
        std::optional<FileLock> m_shared;
        int m_exceptions_at_lock;
    };

    // Waits for the in-process mutex, then for the folder's advisory lock (a link is followed).
    [[nodiscard]] Result<Guard> lock();
    // The same, carrying on after a holder failed inside (the folder may still fail).
    [[nodiscard]] Result<Guard> lock_ignoring_poison();

    // Both waits end when `stop` is true or its sender is gone (also when that was so before the
    // call), and the lock then fails with `stopped_message`; a lock that is free is taken even
    // then. Another thread's hold is awaited on a condition that the signal also wakes; another
    // process's as FileLock::acquire_or_cancel does it, so that nothing keeps the caller once the
    // signal is set.
    [[nodiscard]] Result<Guard> lock(const WatchReceiver<bool>& stop,
                                     std::string_view stopped_message);
    [[nodiscard]] Result<Guard> lock_ignoring_poison(const WatchReceiver<bool>& stop,
                                                     std::string_view stopped_message);

    const std::filesystem::path& folder() const { return m_folder; }

  private:
    enum class Poison { Refuse, Ignore };
    [[nodiscard]] Result<Guard> acquire(Poison poison, const WatchReceiver<bool>* stop,
                                        std::string_view stopped_message);
    // The folder's advisory lock, waited for as lock() says; an exception on the way is a
    // failure value.
    [[nodiscard]] Result<std::optional<FileLock>>
    take_folder_lock(const WatchReceiver<bool>* stop) const;
    void release(bool poison);
    [[nodiscard]] bool held_by_this_thread();

    std::filesystem::path m_folder;
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_held = false;
    bool m_poisoned = false;
    std::thread::id m_holder{};
};

} // namespace quillora

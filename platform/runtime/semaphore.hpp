/*
 * Hands out a limited number of permits, blocking or refusing callers while none is free. Taking
 * one lowers a mutex-guarded count and yields a move-only object whose destructor raises the count
 * again and wakes the waiters. That object keeps a raw pointer back, so the semaphore must outlive
 * it.
 */
#pragma once

#include "platform/runtime/watch.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace quillora {

// A counting semaphore whose permits are released by dropping them. `acquire_or_cancel` races
// the wait against a watched signal. Thread-safe.
class Semaphore {
  public:
    class Permit {
      public:
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        // Leaves the source without an owner, so a moved permit is returned once, not twice.
        Permit(Permit&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
        ~Permit() {
            if (m_owner)
                m_owner->release();
        }

      private:
        friend class Semaphore;
        explicit Permit(Semaphore* owner) : m_owner(owner) {}
        Semaphore* m_owner;
    };

    explicit Semaphore(std::size_t permits) : m_available(permits) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    [[nodiscard]] std::optional<Permit> try_acquire() {
        std::lock_guard lock(m_mutex);
        if (m_available == 0)
            return std::nullopt;
        --m_available;
        return Permit(this);
    }

    [[nodiscard]] Permit acquire() {
        std::unique_lock lock(m_mutex);
        m_released.wait(lock, [&] { return m_available > 0; });
        --m_available;
        return Permit(this);
    }

    // Waits for a permit unless `cancel` changes (or its sender goes) first.
    template <class W>
    [[nodiscard]] std::optional<Permit> acquire_or_cancel(const WatchReceiver<W>& cancel) {
        std::atomic<bool> cancelled = false;
        auto listener = cancel.listen([&] {
            cancelled = true;
            // Taking the mutex means a waiter has either yet to test the flag or is already
            // asleep, so this wake-up cannot fall between its test and its sleep.
            std::lock_guard wake_lock(m_mutex);
            m_released.notify_all();
        });
        // Locked after the listener is made, so on return the mutex is freed before the listener
        // goes.
        std::unique_lock lock(m_mutex);
        m_released.wait(lock, [&] { return m_available > 0 || cancelled; });
        // Cancellation wins even when a permit is free, and the count stays untouched.
        if (cancelled)
            return std::nullopt;
        --m_available;
        return Permit(this);
    }

    std::size_t available() const {
        std::lock_guard lock(m_mutex);
        return m_available;
    }

  private:
    void release() {
        {
            std::lock_guard lock(m_mutex);
            ++m_available;
        }
        // Waking just one could pick a cancelled waiter, which leaves without the permit while
        // another sleeps on.
        m_released.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    std::size_t m_available;
};

} // namespace quillora

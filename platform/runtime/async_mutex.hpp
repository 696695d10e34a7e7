#pragma once

#include "platform/result.hpp"
#include "platform/runtime/watch.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace quillora {

// A mutex that may be held across long waits (child processes, network, other locks) and whose
// `lock` can be raced against a watched signal. Guards value `T`. Thread-safe.
template <class T = Unit> class AsyncMutex {
  public:
    class Guard {
      public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard(Guard&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
        ~Guard() {
            if (m_owner)
                m_owner->unlock();
        }
        T& operator*() const { return m_owner->m_value; }
        T* operator->() const { return &m_owner->m_value; }

      private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* owner) : m_owner(owner) {}
        AsyncMutex* m_owner;
    };

    AsyncMutex() = default;
    explicit AsyncMutex(T value) : m_value(std::move(value)) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    [[nodiscard]] Guard lock() {
        std::unique_lock lock(m_mutex);
        m_released.wait(lock, [&] { return !m_locked; });
        m_locked = true;
        return Guard(this);
    }

    [[nodiscard]] std::optional<Guard> try_lock() {
        std::lock_guard lock(m_mutex);
        if (m_locked)
            return std::nullopt;
        m_locked = true;
        return Guard(this);
    }

    // Waits for the lock unless `cancel` changes (or its sender goes) first; nothing when it
    // did, also when it had changed before the call.
    template <class W>
    [[nodiscard]] std::optional<Guard> lock_or_cancel(const WatchReceiver<W>& cancel) {
        std::atomic<bool> cancelled = false;
        auto listener = cancel.listen([&] {
            cancelled = true;
            std::lock_guard wake_lock(m_mutex);
            m_released.notify_all();
        });
        std::unique_lock lock(m_mutex);
        m_released.wait(lock, [&] { return !m_locked || cancelled; });
        if (cancelled)
            return std::nullopt;
        m_locked = true;
        return Guard(this);
    }

    // Waits for the lock until `deadline`, or until `cancel` (when given) changes or its sender
    // goes; nothing when either came first.
    template <class W>
    [[nodiscard]] std::optional<Guard> lock_until(std::chrono::steady_clock::time_point deadline,
                                                  const WatchReceiver<W>* cancel) {
        std::atomic<bool> cancelled = false;
        std::optional<WatchListener<W>> listener;
        if (cancel)
            listener.emplace(cancel->listen([&] {
                cancelled = true;
                std::lock_guard wake_lock(m_mutex);
                m_released.notify_all();
            }));
        std::unique_lock lock(m_mutex);
        if (!m_released.wait_until(lock, deadline, [&] { return !m_locked || cancelled; }))
            return std::nullopt;
        if (cancelled)
            return std::nullopt;
        m_locked = true;
        return Guard(this);
    }

  private:
    void unlock() {
        {
            std::lock_guard lock(m_mutex);
            m_locked = false;
        }
        m_released.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_locked = false;
    T m_value{};
};

} // namespace quillora

#pragma once

#include "platform/result.hpp"
#include "platform/runtime/watch.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace quillora {

// Which waiter gets a released AsyncMutex.
enum class LockOrder {
    Any,     // whichever waiting thread wakes first
    Arrival, // the one that has waited longest; a waiter that gives up leaves its place
};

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
    explicit AsyncMutex(LockOrder order, T value = T{})
        : m_order(order), m_value(std::move(value)) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    [[nodiscard]] Guard lock() {
        std::unique_lock lock(m_mutex);
        auto ticket = enqueue();
        m_released.wait(lock, [&] { return is_my_turn(ticket); });
        take(ticket);
        return Guard(this);
    }

    // The lock when it is free and, in arrival order, nobody waits for it.
    [[nodiscard]] std::optional<Guard> try_lock() {
        std::lock_guard lock(m_mutex);
        if (m_locked || !m_waiters.empty())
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
        auto ticket = enqueue();
        m_released.wait(lock, [&] { return is_my_turn(ticket) || cancelled; });
        if (cancelled) {
            leave(ticket);
            lock.unlock();
            // The next waiter may have been queued behind this one.
            m_released.notify_all();
            return std::nullopt;
        }
        take(ticket);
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
        auto ticket = enqueue();
        bool ready =
            m_released.wait_until(lock, deadline, [&] { return is_my_turn(ticket) || cancelled; });
        if (!ready || cancelled) {
            leave(ticket);
            lock.unlock();
            m_released.notify_all();
            return std::nullopt;
        }
        take(ticket);
        return Guard(this);
    }

    // Threads queued in arrival order (always 0 for LockOrder::Any); for tests.
    std::size_t queued_waiters() {
        std::lock_guard lock(m_mutex);
        return m_waiters.size();
    }

  private:
    // Waiters register in arrival order only when the order matters; 0 means "no ticket".
    std::uint64_t enqueue() {
        if (m_order != LockOrder::Arrival)
            return 0;
        m_waiters.push_back(++m_last_ticket);
        return m_last_ticket;
    }
    bool is_my_turn(std::uint64_t ticket) const {
        return !m_locked && (ticket == 0 || m_waiters.front() == ticket);
    }
    void take(std::uint64_t ticket) {
        if (ticket != 0)
            m_waiters.pop_front();
        m_locked = true;
    }
    void leave(std::uint64_t ticket) {
        if (ticket == 0)
            return;
        for (auto it = m_waiters.begin(); it != m_waiters.end(); ++it) {
            if (*it == ticket) {
                m_waiters.erase(it);
                return;
            }
        }
    }

    void unlock() {
        {
            std::lock_guard lock(m_mutex);
            m_locked = false;
        }
        m_released.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_released;
    LockOrder m_order = LockOrder::Any;
    bool m_locked = false;
    std::deque<std::uint64_t> m_waiters; // tickets of waiting threads, oldest first
    std::uint64_t m_last_ticket = 0;
    T m_value{};
};

} // namespace quillora

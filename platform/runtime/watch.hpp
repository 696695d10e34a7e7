#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace quillora {

namespace detail {
template <class T> struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    std::condition_variable condition;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::list<std::function<void()>> listeners;

    void wake_all_locked() {
        for (auto& listener : listeners)
            listener();
        condition.notify_all();
    }
};
} // namespace detail

template <class T> class WatchReceiver;

// Registration of a wake-up callback on a watched value; unregisters when released.
template <class T> class WatchListener {
  public:
    WatchListener() = default;
    WatchListener(const WatchListener&) = delete;
    WatchListener& operator=(const WatchListener&) = delete;
    WatchListener(WatchListener&& other) noexcept
        : m_state(std::move(other.m_state)), m_entry(other.m_entry) {}
    ~WatchListener() {
        if (!m_state)
            return;
        std::lock_guard lock(m_state->mutex);
        m_state->listeners.erase(m_entry);
    }

  private:
    friend class WatchReceiver<T>;
    WatchListener(std::shared_ptr<detail::WatchState<T>> state,
                  typename std::list<std::function<void()>>::iterator entry)
        : m_state(std::move(state)), m_entry(entry) {}
    std::shared_ptr<detail::WatchState<T>> m_state;
    typename std::list<std::function<void()>>::iterator m_entry;
};

// The receiving side of a watched value. It remembers the last version it has seen; a change
// is any `send` after that, and the release of the sending side counts as one too.
// One receiver belongs to one thread at a time; many receivers may share a watch.
template <class T> class WatchReceiver {
  public:
    enum class Wake { Changed, Closed, TimedOut };

    T current() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }

    // True when the value was sent again since this receiver last looked, or the sender is gone.
    bool has_changed() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->version != m_seen || m_state->closed;
    }

    bool is_closed() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->closed;
    }

    // Waits until a newer version than the last one seen arrives (and marks it seen), the sender
    // is released, or the deadline passes. A change that is already there returns at once.
    Wake
    wait_for_change(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
        std::unique_lock lock(m_state->mutex);
        auto ready = [&] { return m_state->version != m_seen || m_state->closed; };
        if (deadline) {
            if (!m_state->condition.wait_until(lock, *deadline, ready))
                return Wake::TimedOut;
        } else {
            m_state->condition.wait(lock, ready);
        }
        if (m_state->version != m_seen) {
            m_seen = m_state->version;
            return Wake::Changed;
        }
        return Wake::Closed;
    }

    // Calls `wake` when the value changes or the sender is released, and at once when that has
    // already happened since this receiver last looked. `wake` runs on the sending thread with
    // the watch's lock held: it must be short and must not touch this watch.
    [[nodiscard]] WatchListener<T> listen(std::function<void()> wake) const {
        std::lock_guard lock(m_state->mutex);
        if (m_state->version != m_seen || m_state->closed)
            wake();
        auto entry = m_state->listeners.insert(m_state->listeners.end(), std::move(wake));
        return WatchListener<T>(m_state, entry);
    }

  private:
    template <class> friend class Watch;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : m_state(std::move(state)), m_seen(seen) {}
    std::shared_ptr<detail::WatchState<T>> m_state;
    std::uint64_t m_seen;
};

// The sending side of a watched value. Releasing it closes the watch and wakes every receiver.
// Thread-safe.
template <class T> class Watch {
  public:
    explicit Watch(T initial)
        : m_state(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
        m_state->wake_all_locked();
    }

    void send(T value) {
        std::lock_guard lock(m_state->mutex);
        m_state->value = std::move(value);
        ++m_state->version;
        m_state->wake_all_locked();
    }

    T current() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }

    // A receiver that has seen the current value.
    WatchReceiver<T> subscribe() const {
        std::lock_guard lock(m_state->mutex);
        return WatchReceiver<T>(m_state, m_state->version);
    }

  private:
    std::shared_ptr<detail::WatchState<T>> m_state;
};

} // namespace quillora

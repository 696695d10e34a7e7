#include "core/latex/synctex_budget.hpp"

#include <algorithm>

namespace quillora::synctex {

MemoryBudget::Charge& MemoryBudget::Charge::operator=(Charge&& other) noexcept {
    if (this != &other) {
        shrink_to(0);
        m_state = std::move(other.m_state);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

void MemoryBudget::Charge::shrink_to(std::size_t bytes) {
    if (!m_state || bytes >= m_bytes)
        return;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->charged -= m_bytes - bytes;
    }
    m_bytes = bytes;
    m_state->released.notify_all();
}

void MemoryBudget::Charge::absorb(Charge&& other) {
    if (!m_state)
        m_state = other.m_state;
    m_bytes += std::exchange(other.m_bytes, 0);
    other.m_state.reset();
}

MemoryBudget::MemoryBudget(std::size_t total) : m_state(std::make_shared<State>()) {
    m_state->total = total;
}

std::optional<MemoryBudget::Charge> MemoryBudget::try_reserve(std::size_t bytes) {
    bytes = std::min(bytes, m_state->total);
    std::lock_guard lock(m_state->mutex);
    if (bytes > m_state->total - m_state->charged)
        return std::nullopt;
    m_state->charged += bytes;
    m_state->peak = std::max(m_state->peak, m_state->charged);
    return Charge(m_state, bytes);
}

std::optional<WatchListener<bool>> MemoryBudget::listen_for_stop(const ShutdownCheck& stop,
                                                                 bool& stop_heard) const {
    return stop.listen([&stop_heard, state = m_state] {
        {
            std::lock_guard lock(state->mutex);
            stop_heard = true;
        }
        state->released.notify_all();
    });
}

std::optional<MemoryBudget::Charge>
MemoryBudget::reserve(std::size_t bytes, const ShutdownCheck& stop,
                      std::chrono::steady_clock::time_point give_up, std::uint64_t seen) {
    bytes = std::min(bytes, m_state->total);
    // Registered before the stop is asked, so a stop raised after that wakes the wait. Declared
    // before the lock: it is let go with the budget's mutex free, as its wake-up takes the mutex
    // under the signal's own lock (and so the stop is never asked holding the mutex).
    bool stop_heard = false; // under the mutex
    auto listener = listen_for_stop(stop, stop_heard);
    if (stop.raised())
        return std::nullopt;
    std::unique_lock lock(m_state->mutex);
    ++m_state->waiting;
    m_state->released.wait_until(lock, give_up, [&] {
        return bytes <= m_state->total - m_state->charged || m_state->wakes != seen || stop_heard;
    });
    --m_state->waiting;
    if (bytes > m_state->total - m_state->charged)
        return std::nullopt;
    m_state->charged += bytes;
    m_state->peak = std::max(m_state->peak, m_state->charged);
    return Charge(m_state, bytes);
}

bool MemoryBudget::wait_for_wake(std::uint64_t seen, const ShutdownCheck& stop,
                                 std::chrono::steady_clock::time_point give_up) {
    // As in reserve: the listener is registered before the stop is asked, and let go with the
    // mutex free.
    bool stop_heard = false; // under the mutex
    auto listener = listen_for_stop(stop, stop_heard);
    if (stop.raised())
        return false;
    std::unique_lock lock(m_state->mutex);
    return m_state->released.wait_until(lock, give_up, [&] {
        return m_state->wakes != seen || stop_heard;
    }) && !stop_heard;
}

void MemoryBudget::wake_waiters() {
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->wakes;
    }
    m_state->released.notify_all();
}

std::uint64_t MemoryBudget::wakes() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->wakes;
}

std::size_t MemoryBudget::charged() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->charged;
}

std::size_t MemoryBudget::peak() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->peak;
}

std::size_t MemoryBudget::waiting() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->waiting;
}

} // namespace quillora::synctex

#include "core/latex/synctex_budget.hpp"

#include <algorithm>

namespace quillora::synctex {

namespace {
// How often a waiting reservation looks at the shutdown, which has no wake-up of its own here.
constexpr auto k_stop_poll = std::chrono::milliseconds(20);
} // namespace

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

std::optional<MemoryBudget::Charge> MemoryBudget::reserve(std::size_t bytes,
                                                          const ShutdownCheck& stop,
                                                          std::chrono::milliseconds wait_limit) {
    bytes = std::min(bytes, m_state->total);
    auto give_up = std::chrono::steady_clock::now() + wait_limit;
    std::unique_lock lock(m_state->mutex);
    ++m_state->waiting;
    for (;;) {
        if (bytes <= m_state->total - m_state->charged) {
            --m_state->waiting;
            m_state->charged += bytes;
            m_state->peak = std::max(m_state->peak, m_state->charged);
            return Charge(m_state, bytes);
        }
        auto now = std::chrono::steady_clock::now();
        if (stop.raised() || now >= give_up) {
            --m_state->waiting;
            return std::nullopt;
        }
        m_state->released.wait_for(
            lock, std::min<std::chrono::steady_clock::duration>(k_stop_poll, give_up - now));
    }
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

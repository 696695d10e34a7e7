#include "platform/runtime/memory_account.hpp"

#include "platform/runtime/free_memory.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace quillora {

MemoryAccount& MemoryAccount::process() {
    static auto* account = new MemoryAccount; // outlives detached workers at exit
    return *account;
}

MemoryAccount::Charge& MemoryAccount::Charge::operator=(Charge&& other) noexcept {
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
        m_bytes = std::exchange(other.m_bytes, 0);
        m_kind = other.m_kind;
        m_trim_least = other.m_trim_least;
    }
    return *this;
}

void MemoryAccount::Charge::release() {
    if (!m_state)
        return;
    {
        std::lock_guard lock(m_state->mutex);
        (m_kind == Kind::Answer ? m_state->answers : m_state->values) -= m_bytes;
    }
    m_state->changed.notify_all();
    m_state.reset();
    auto bytes = std::exchange(m_bytes, 0);
    if (bytes >= m_trim_least)
        release_free_memory_over(bytes / 2);
}

void MemoryAccount::Charge::shrink_to(std::size_t bytes) {
    if (!m_state || bytes >= m_bytes)
        return;
    {
        std::lock_guard lock(m_state->mutex);
        (m_kind == Kind::Answer ? m_state->answers : m_state->values) -= m_bytes - bytes;
    }
    m_bytes = bytes;
    m_state->changed.notify_all();
}

void MemoryAccount::set_whole(std::size_t bytes) {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->whole = bytes;
    }
    m_state->changed.notify_all();
}

std::size_t MemoryAccount::whole() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->whole;
}

MemoryAccount::Charge MemoryAccount::count(std::size_t bytes, Kind kind) {
    std::lock_guard lock(m_state->mutex);
    (kind == Kind::Answer ? m_state->answers : m_state->values) += bytes;
    m_state->peak = std::max(m_state->peak, m_state->answers + m_state->values);
    return Charge(m_state, bytes, kind);
}

std::optional<MemoryAccount::Charge> MemoryAccount::reserve(std::size_t bytes,
                                                            const std::atomic<bool>& stopped) {
    Charge charge;
    if (!reserve_more(charge, bytes, stopped))
        return std::nullopt;
    return charge;
}

bool MemoryAccount::reserve_more(Charge& held, std::size_t bytes,
                                 const std::atomic<bool>& stopped) {
    // Only an answer's charge of this account grows here: it is given back to the same count.
    assert(!held.m_state || (held.m_state == m_state && held.m_kind == Kind::Answer));
    std::unique_lock lock(m_state->mutex);
    State& state = *m_state;
    const std::size_t own = held.m_state ? held.m_bytes : 0;
    auto fits = [&] {
        std::size_t counted = state.answers + state.values;
        return state.whole == 0 || state.answers == own ||
               (counted <= state.whole && bytes <= state.whole - counted);
    };
    ++state.waiting;
    state.changed.wait(lock, [&] { return stopped.load() || fits(); });
    --state.waiting;
    if (stopped.load())
        return false;
    state.answers += bytes;
    state.peak = std::max(state.peak, state.answers + state.values);
    if (held.m_state) {
        held.m_bytes += bytes;
    } else {
        held.m_state = m_state;
        held.m_bytes = bytes;
        held.m_kind = Kind::Answer;
    }
    return true;
}

bool MemoryAccount::try_count_more(Charge& held, std::size_t bytes, Kind kind) {
    assert(!held.m_state || (held.m_state == m_state && held.m_kind == kind));
    std::lock_guard lock(m_state->mutex);
    State& state = *m_state;
    std::size_t counted = state.answers + state.values;
    if (state.whole != 0 && (counted > state.whole || bytes > state.whole - counted))
        return false;
    (kind == Kind::Answer ? state.answers : state.values) += bytes;
    state.peak = std::max(state.peak, state.answers + state.values);
    if (held.m_state) {
        held.m_bytes += bytes;
    } else {
        held.m_state = m_state;
        held.m_bytes = bytes;
        held.m_kind = kind;
    }
    return true;
}

void MemoryAccount::wake_waiters() {
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->wakes;
    }
    m_state->changed.notify_all();
}

std::size_t MemoryAccount::counted() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->answers + m_state->values;
}

std::size_t MemoryAccount::peak() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->peak;
}

void MemoryAccount::restart_peak() {
    std::lock_guard lock(m_state->mutex);
    m_state->peak = m_state->answers + m_state->values;
}

std::size_t MemoryAccount::waiting() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->waiting;
}

} // namespace quillora

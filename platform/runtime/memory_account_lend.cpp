// The room that holders waiting for a peer's reply lend to that reply (MemoryAccount::lend).
#include "platform/runtime/memory_account.hpp"

namespace quillora {

std::vector<std::function<void()>> MemoryAccount::State::lenders_give_way() {
    std::vector<std::function<void()>> wakes;
    for (auto& lender : lenders) {
        if (std::exchange(lender->gave_way, true))
            continue;
        if (lender->wake)
            wakes.push_back(lender->wake);
    }
    return wakes;
}

std::optional<MemoryAccount::Lent> MemoryAccount::lend(std::size_t bytes,
                                                       std::function<void()> wake) {
    if (bytes == 0)
        return Lent(nullptr, nullptr);
    auto lender = std::make_shared<Lender>();
    lender->bytes = bytes;
    lender->wake = std::move(wake);
    bool listened;
    {
        std::lock_guard lock(m_state->mutex);
        State& state = *m_state;
        // A holder of room that waits may wait for what this one holds, which would then wait
        // beside it for a reply that may need that holder's room.
        if (state.holding_waiters > 0)
            return std::nullopt;
        state.lent += bytes;
        state.lenders.push_back(lender);
        listened = state.listeners > 0;
    }
    // The reply's reader may be waiting for this room, which it now looks past.
    m_state->changed.notify_all();
    signal_listeners(*m_state, listened);
    return Lent(m_state, std::move(lender));
}

MemoryAccount::Lent::~Lent() {
    if (!m_state)
        return;
    bool listened;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->lent -= m_lender->bytes;
        std::erase(m_state->lenders, m_lender);
        listened = m_state->listeners > 0;
    }
    m_state->changed.notify_all();
    signal_listeners(*m_state, listened);
}

bool MemoryAccount::Lent::gave_way() const {
    if (!m_state)
        return false;
    std::lock_guard lock(m_state->mutex);
    return m_lender->gave_way;
}

} // namespace quillora

#include "platform/runtime/memory_account.hpp"

#include "platform/runtime/free_memory.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace quillora {

MemoryAccount::State::~State() {
    if (signal >= 0)
        ::close(signal);
}

void MemoryAccount::signal_listeners(State& state, bool listened) {
    if (!listened)
        return;
    std::uint64_t one = 1;
    // A counter at its limit is readable already.
    (void)!::write(state.signal, &one, sizeof one);
}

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
    // The value this room stood for has gone: what it freed goes back to the system before the
    // room does. The other way round, a reservation woken by the room would fault in its pages
    // while the freed ones are still resident, beyond the whole by up to what they held.
    if (m_bytes >= m_trim_least)
        release_free_memory_over(m_bytes / 2);
    bool listened;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->slot(m_kind) -= m_bytes;
        listened = m_state->listeners > 0;
    }
    m_state->changed.notify_all();
    signal_listeners(*m_state, listened);
    m_state.reset();
    m_bytes = 0;
}

void MemoryAccount::Charge::shrink_to(std::size_t bytes) {
    if (!m_state || bytes >= m_bytes)
        return;
    bool listened;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->slot(m_kind) -= m_bytes - bytes;
        listened = m_state->listeners > 0;
    }
    m_bytes = bytes;
    m_state->changed.notify_all();
    signal_listeners(*m_state, listened);
}

void MemoryAccount::set_whole(std::size_t bytes) {
    bool listened;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->whole = bytes;
        listened = m_state->listeners > 0;
    }
    m_state->changed.notify_all();
    signal_listeners(*m_state, listened);
}

std::size_t MemoryAccount::whole() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->whole;
}

MemoryAccount::Reserved MemoryAccount::Charge::mark_arrived(const std::atomic<bool>& stopped) {
    if (!m_state || m_kind != Kind::Peer)
        return Reserved::Taken;
    std::unique_lock lock(m_state->mutex);
    State& state = *m_state;
    // Beside the answers and values counted, as input's room is: the peers whose replies have
    // not begun to arrive wait in turn when theirs does.
    auto fits = [&] {
        return state.whole == 0 || state.answers == 0 ||
               (state.answers + state.values <= state.whole &&
                m_bytes <= state.whole - state.answers - state.values);
    };
    if (!fits()) {
        // Its reply waits unread: the answers that wait for room look past it meanwhile, as
        // input does, and may go on beside it.
        state.arriving += m_bytes;
        bool listened = state.listeners > 0;
        lock.unlock();
        state.changed.notify_all();
        signal_listeners(state, listened);
        lock.lock();
        ++state.waiting;
        state.changed.wait(lock, [&] { return stopped.load() || fits(); });
        --state.waiting;
        state.arriving -= m_bytes;
    }
    if (stopped.load())
        return Reserved::Stopped;
    state.peers -= m_bytes;
    state.answers += m_bytes;
    m_kind = Kind::Answer;
    return Reserved::Taken;
}

void MemoryAccount::Charge::count_as(Kind kind) {
    if (!m_state || m_kind == kind)
        return;
    bool listened;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->slot(m_kind) -= m_bytes;
        m_state->slot(kind) += m_bytes;
        m_kind = kind;
        listened = m_state->listeners > 0;
    }
    // What waits may see the room differently now.
    m_state->changed.notify_all();
    signal_listeners(*m_state, listened);
}

std::size_t& MemoryAccount::State::slot(Kind kind) {
    switch (kind) {
    case Kind::Answer:
        return answers;
    case Kind::Value:
        return values;
    case Kind::Peer:
        break;
    }
    return peers;
}

void MemoryAccount::State::add(Kind kind, std::size_t bytes) {
    slot(kind) += bytes;
    peak = std::max(peak, total());
}

MemoryAccount::Charge MemoryAccount::count(std::size_t bytes, Kind kind) {
    std::lock_guard lock(m_state->mutex);
    m_state->add(kind, bytes);
    return Charge(m_state, bytes, kind);
}

std::optional<MemoryAccount::Charge> MemoryAccount::reserve(std::size_t bytes,
                                                            const std::atomic<bool>& stopped) {
    // Holding nothing yet, it is never refused: it waits for room or for the stop.
    Charge charge;
    if (reserve_more(charge, bytes, stopped) != Reserved::Taken)
        return std::nullopt;
    return charge;
}

namespace {

// Whether `bytes` more of a reservation go now beside `counted` of what `state` counts: they fit,
// or nothing else of what `others` names is counted.
template <class State>
bool room_fits(const State& state, std::size_t counted, std::size_t others, std::size_t bytes) {
    return state.whole == 0 || others == 0 ||
           (counted <= state.whole && bytes <= state.whole - counted);
}

// A reservation of `kind`, `own` of it held already: it counts everything, and alone among the
// answers and the peers it always goes (a value's own room is none of theirs). The room lent to
// a peer's reply counts as its own for that reply's reservations (`lent` LookedPast).
template <class State>
bool answer_fits(const State& state, MemoryAccount::Kind kind, std::size_t own, std::size_t bytes,
                 MemoryAccount::LentRoom lent) {
    std::size_t counted = state.answers + state.peers - state.arriving;
    std::size_t looked_past = (kind == MemoryAccount::Kind::Value ? 0 : own) +
                              (lent == MemoryAccount::LentRoom::LookedPast ? state.lent : 0);
    std::size_t others = counted > looked_past ? counted - looked_past : 0;
    return room_fits(state, state.total(), others, bytes);
}

// Input's reservation, an answer's charge with `own` held already: it leaves out the room of
// peers whose replies have not begun to arrive, and alone among the answers it always goes.
template <class State> bool input_fits(const State& state, std::size_t own, std::size_t bytes) {
    // A reply that waits to come in is counted, so that a steady run of lines cannot keep it
    // out for good; input still waits only for the answers.
    return room_fits(state, state.answers + state.values + state.arriving, state.answers - own,
                     bytes);
}

} // namespace

void MemoryAccount::add_to(State& state, Charge& held, std::size_t bytes, Kind kind) {
    state.add(kind, bytes);
    if (held.m_state) {
        held.m_bytes += bytes;
    } else {
        held.m_state = m_state;
        held.m_bytes = bytes;
        held.m_kind = kind;
    }
}

bool MemoryAccount::try_reserve_input(Charge& held, std::size_t bytes) {
    assert(!held.m_state || (held.m_state == m_state && held.m_kind == Kind::Answer));
    std::lock_guard lock(m_state->mutex);
    if (!input_fits(*m_state, held.m_state ? held.m_bytes : 0, bytes))
        return false;
    add_to(*m_state, held, bytes, Kind::Answer);
    return true;
}

MemoryAccount::Reserved MemoryAccount::try_reserve_input(Charge& held, std::size_t bytes,
                                                         Listener& listener) {
    assert(!held.m_state || (held.m_state == m_state && held.m_kind == Kind::Answer));
    assert(listener.m_state == m_state);
    std::unique_lock lock(m_state->mutex);
    State& state = *m_state;
    const std::size_t own = held.m_state ? held.m_bytes : 0;
    auto stop_holding = [&] {
        if (std::exchange(listener.m_holding, false))
            --state.holding_waiters;
    };
    if (input_fits(state, own, bytes)) {
        stop_holding();
        add_to(state, held, bytes, Kind::Answer);
        return Reserved::Taken;
    }
    if (own == 0)
        return Reserved::Waits;
    if (listener.m_holding) {
        if (state.outwaits == listener.m_outwaits)
            return Reserved::Waits;
        stop_holding();
        return Reserved::Refused;
    }
    if (state.holding_waiters > 0) {
        // A line half read is not given up for a holder that waits already: that one gives way
        // (its work fails with the cause, under its request's id, where a refused line could
        // only be answered without one).
        ++state.outwaits;
        state.changed.notify_all();
    }
    // Nor for a request that waits for a peer's reply holding room: it gives way too.
    auto wakes = state.lenders_give_way();
    listener.m_holding = true;
    listener.m_outwaits = state.outwaits;
    ++state.holding_waiters;
    lock.unlock();
    for (auto& wake : wakes)
        wake();
    return Reserved::Waits;
}

MemoryAccount::Listener MemoryAccount::listen() {
    std::lock_guard lock(m_state->mutex);
    if (m_state->signal < 0)
        m_state->signal = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ++m_state->listeners;
    ++m_state->waiting;
    return Listener(m_state);
}

MemoryAccount::Listener::~Listener() {
    if (!m_state)
        return;
    std::lock_guard lock(m_state->mutex);
    --m_state->listeners;
    --m_state->waiting;
    if (m_holding)
        --m_state->holding_waiters;
}

void MemoryAccount::Listener::clear() const {
    std::uint64_t count;
    if (m_state && m_state->signal >= 0)
        (void)!::read(m_state->signal, &count, sizeof count);
}

MemoryAccount::Reserved MemoryAccount::reserve_more(Charge& held, std::size_t bytes,
                                                    const std::atomic<bool>& stopped, Kind kind,
                                                    Conflict conflict, LentRoom lent) {
    // Only a charge of this account grows here, of the kind asked: it is given back to the same
    // count.
    assert(!held.m_state || (held.m_state == m_state && held.m_kind == kind));
    std::unique_lock lock(m_state->mutex);
    State& state = *m_state;
    const std::size_t own = held.m_state ? held.m_bytes : 0;
    auto fits = [&] { return answer_fits(state, kind, own, bytes, lent); };
    // Lenders wait for a peer's reply holding room: holders beside which another may not wait,
    // unless this is the reply they wait for.
    auto lenders_wait = [&] { return lent == LentRoom::Counted && !state.lenders.empty(); };
    if (stopped.load())
        return Reserved::Stopped;
    // A value's room (a peer's line half read) is what no other holder waits for: it waits for
    // room as a reservation holding nothing does, and makes no other holder give way.
    if (!fits() && own > 0 && kind != Kind::Value) {
        if (conflict == Conflict::Refuse && (state.holding_waiters > 0 || lenders_wait()))
            return Reserved::Refused; // the holder that waits may wait for what this one holds
        const std::uint64_t outwaits = state.outwaits;
        if (conflict == Conflict::Outwait) {
            // The holder of room that waits gives way to this one, and so do the lenders.
            ++state.outwaits;
            std::vector<std::function<void()>> wakes;
            if (lenders_wait())
                wakes = state.lenders_give_way();
            bool listened = state.listeners > 0;
            lock.unlock();
            state.changed.notify_all();
            signal_listeners(state, listened);
            for (auto& wake : wakes)
                wake();
            lock.lock();
        }
        ++state.holding_waiters;
        ++state.waiting;
        state.changed.wait(lock, [&] {
            return stopped.load() || fits() ||
                   (conflict == Conflict::Refuse && state.outwaits != outwaits);
        });
        --state.waiting;
        --state.holding_waiters;
    } else {
        ++state.waiting;
        state.changed.wait(lock, [&] { return stopped.load() || fits(); });
        --state.waiting;
    }
    if (stopped.load())
        return Reserved::Stopped;
    if (!fits())
        return Reserved::Refused;
    add_to(state, held, bytes, kind);
    return Reserved::Taken;
}

bool MemoryAccount::try_count_more(Charge& held, std::size_t bytes, Kind kind) {
    assert(!held.m_state || (held.m_state == m_state && held.m_kind == kind));
    std::lock_guard lock(m_state->mutex);
    State& state = *m_state;
    std::size_t counted = state.total();
    if (state.whole != 0 && (counted > state.whole || bytes > state.whole - counted))
        return false;
    add_to(state, held, bytes, kind);
    return true;
}

void MemoryAccount::wake_waiters() {
    bool listened;
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->wakes;
        listened = m_state->listeners > 0;
    }
    m_state->changed.notify_all();
    signal_listeners(*m_state, listened);
}

std::size_t MemoryAccount::counted() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->total();
}

std::size_t MemoryAccount::peak() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->peak;
}

void MemoryAccount::restart_peak() {
    std::lock_guard lock(m_state->mutex);
    m_state->peak = m_state->total();
}

std::size_t MemoryAccount::waiting() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->waiting;
}

std::size_t MemoryAccount::waiting_holders() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->holding_waiters + m_state->lenders.size();
}

} // namespace quillora

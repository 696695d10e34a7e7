#pragma once

#include "core/backend/shutdown_check.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quillora::synctex {

// One budget of memory shared by every SyncTeX load of a cache: a load reserves what it may cost
// before it reads anything, and the reservation stays counted until the last holder of what the
// load built lets it go. Thread-safe; a Charge may outlive the budget's owner.
class MemoryBudget {
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        std::size_t total = 0;
        std::size_t charged = 0;
        std::size_t waiting = 0;
        std::size_t peak = 0;
        std::uint64_t wakes = 0;
    };

  public:
    // Bytes counted against the budget, given back when destroyed. Move-only.
    class Charge {
      public:
        Charge() = default;
        Charge(Charge&& other) noexcept
            : m_state(std::move(other.m_state)), m_bytes(std::exchange(other.m_bytes, 0)) {}
        Charge& operator=(Charge&& other) noexcept;
        ~Charge() { shrink_to(0); }

        // Gives back what is counted beyond `bytes` (a load that needs less than it reserved).
        void shrink_to(std::size_t bytes);
        // Takes over what `other` counts (of the same budget).
        void absorb(Charge&& other);
        std::size_t bytes() const { return m_bytes; }

      private:
        friend class MemoryBudget;
        Charge(std::shared_ptr<State> state, std::size_t bytes)
            : m_state(std::move(state)), m_bytes(bytes) {}
        std::shared_ptr<State> m_state;
        std::size_t m_bytes = 0;
    };

    explicit MemoryBudget(std::size_t total);

    // Counts `bytes` (at most the whole budget) once they fit beside what is counted. Returns
    // them at once when they fit; otherwise waits until they do, and returns nothing when `stop`
    // is raised (heard through its signal: a check without one is asked once, before the wait),
    // when `give_up` passes, or when wake_waiters has been called since the caller read `seen`
    // from wakes(), so that the caller can look again for what it may let go. Blocks; call it
    // holding no lock that a holder of a charge may need.
    [[nodiscard]] std::optional<Charge> reserve(std::size_t bytes, const ShutdownCheck& stop,
                                                std::chrono::steady_clock::time_point give_up,
                                                std::uint64_t seen);
    // Counts `bytes` at once when they fit; nothing otherwise.
    [[nodiscard]] std::optional<Charge> try_reserve(std::size_t bytes);

    // Waits until wake_waiters has been called since the caller read `seen` from wakes() (true),
    // or `stop` is raised or `give_up` passes (false). Blocks; call it holding no lock.
    [[nodiscard]] bool wait_for_wake(std::uint64_t seen, const ShutdownCheck& stop,
                                     std::chrono::steady_clock::time_point give_up);

    // Ends every reserve waiting now (a file its caller may let go has finished loading, or a
    // stop without a signal of its own was raised). Thread-safe.
    void wake_waiters();
    // How many times wake_waiters has been called.
    std::uint64_t wakes() const;

    std::size_t total() const { return m_state->total; }
    // What is counted now, the most ever counted at once, and how many reservations wait (for
    // tests and benchmarks).
    std::size_t charged() const;
    std::size_t peak() const;
    std::size_t waiting() const;

  private:
    // Has `stop`'s signal set `stop_heard` (under the mutex) and wake the waits. Call it before
    // asking the stop, and declare it before taking the mutex: the listener is let go with the
    // mutex free, as its wake-up takes the mutex under the signal's own lock.
    [[nodiscard]] std::optional<WatchListener<bool>> listen_for_stop(const ShutdownCheck& stop,
                                                                     bool& stop_heard) const;

    std::shared_ptr<State> m_state;
};

} // namespace quillora::synctex

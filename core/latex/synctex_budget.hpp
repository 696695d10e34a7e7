#pragma once

#include "core/backend/shutdown_check.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
    // nothing at once when they fit, after waiting for charges to be given back otherwise; the
    // wait ends with nothing when `stop` is raised (checked every few milliseconds) or when
    // `wait_limit` passes. Blocks; call it holding no lock that a holder of a charge may need.
    [[nodiscard]] std::optional<Charge> reserve(std::size_t bytes, const ShutdownCheck& stop,
                                                std::chrono::milliseconds wait_limit);
    // Counts `bytes` at once when they fit; nothing otherwise.
    [[nodiscard]] std::optional<Charge> try_reserve(std::size_t bytes);

    std::size_t total() const { return m_state->total; }
    // What is counted now, the most ever counted at once, and how many reservations wait (for
    // tests and benchmarks).
    std::size_t charged() const;
    std::size_t peak() const;
    std::size_t waiting() const;

  private:
    std::shared_ptr<State> m_state;
};

} // namespace quillora::synctex

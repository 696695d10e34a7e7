#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quillora {

// The memory that the answers of the process hold, from the buffer an answer is made from (a
// file's bytes, a PDF) to the end of its writing, counted against one stated whole, beside the
// values of the requests in flight (counted by their host as they are read). A buffer is
// reserved before it is made: the reservation waits while the answers and values counted leave
// no room for it, so that answers never pile up past the whole; an answer larger than the whole
// goes once no other answer is counted (alone it is never refused). Until a host states the
// whole, nothing waits. Thread-safe; a Charge may be let go on any thread.
class MemoryAccount {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t whole = 0; // 0: not stated, nothing waits
        std::size_t answers = 0;
        std::size_t values = 0;
        std::size_t peak = 0;
        std::size_t waiting = 0;
        std::uint64_t wakes = 0;
    };

  public:
    enum class Kind { Answer, Value };

    // Bytes counted, given back when destroyed. Move-only.
    class Charge {
      public:
        Charge() = default;
        Charge(Charge&& other) noexcept
            : m_state(std::move(other.m_state)), m_bytes(std::exchange(other.m_bytes, 0)),
              m_kind(other.m_kind), m_trim_least(other.m_trim_least) {}
        Charge& operator=(Charge&& other) noexcept;
        ~Charge() { release(); }
        std::size_t bytes() const { return m_bytes; }
        // Gives back what is counted beyond `bytes` (nothing when it holds no more).
        void shrink_to(std::size_t bytes);
        // Gives the bytes back now.
        void release();
        // Once given back while it counts at least `least` bytes, the allocator's free memory
        // goes back to the system when it keeps half of them or more (release_free_memory_over):
        // for room that stood for a large value, whose pages would otherwise stay beside the
        // next one's.
        void trim_when_released(std::size_t least) { m_trim_least = least; }

      private:
        friend class MemoryAccount;
        Charge(std::shared_ptr<State> state, std::size_t bytes, Kind kind)
            : m_state(std::move(state)), m_bytes(bytes), m_kind(kind) {}
        std::shared_ptr<State> m_state;
        std::size_t m_bytes = 0;
        Kind m_kind = Kind::Answer;
        std::size_t m_trim_least = SIZE_MAX;
    };

    MemoryAccount() : m_state(std::make_shared<State>()) {}

    // The process's account. Never destroyed.
    static MemoryAccount& process();

    // States the whole (0: none). Called once by the host before its first request.
    void set_whole(std::size_t bytes);
    std::size_t whole() const;

    // Counts `bytes` at once, whether they fit or not: what is in memory already (a request's
    // value, an answer's text queued for writing).
    [[nodiscard]] Charge count(std::size_t bytes, Kind kind);

    // Counts `bytes` of an answer once they fit beside what is counted (or, larger than the
    // whole, once no other answer is counted). Waits; gives nothing once `stopped` is true,
    // which its setter follows with wake_waiters(). Call it holding no lock.
    [[nodiscard]] std::optional<Charge> reserve(std::size_t bytes,
                                                const std::atomic<bool>& stopped);
    // Adds `bytes` to `held` (an answer's charge of this account, or none yet) once they fit
    // beside what is counted, as reserve does, `held` counting as this reservation's own: a
    // holder alone in the account always gets its room. False, `held` unchanged, once `stopped`.
    [[nodiscard]] bool reserve_more(Charge& held, std::size_t bytes,
                                    const std::atomic<bool>& stopped);
    // Adds `bytes` to `held` (a charge of this account of kind `kind`, or none yet) when they fit
    // beside everything counted now, without waiting: for what grows across steps and must never
    // wait for room it holds itself (the projects a listing collects). False, `held` unchanged,
    // when they do not fit. Until a whole is stated, always true.
    [[nodiscard]] bool try_count_more(Charge& held, std::size_t bytes, Kind kind);
    // Ends the waits of reserve to look at their `stopped` again.
    void wake_waiters();

    // What is counted now, the most ever counted at once, and how many reservations wait (for
    // tests and benchmarks).
    std::size_t counted() const;
    std::size_t peak() const;
    // Starts the most counted at once again from what is counted now (for tests).
    void restart_peak();
    std::size_t waiting() const;

  private:
    std::shared_ptr<State> m_state;
};

} // namespace quillora

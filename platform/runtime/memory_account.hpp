#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quillora {

// The memory that the answers of the process hold, from the buffer an answer is made from (a
// file's bytes, a PDF) to the end of its writing, counted against one stated whole, beside the
// values of the requests in flight (counted by their host as they are read) and the room held for
// peers' replies (a web service's body, reserved before the request goes out). A buffer is
// reserved before it is made: the reservation waits while what is counted leaves no room for it,
// so that answers never pile up past the whole; an answer larger than the whole goes once no
// other answer or peer is counted (alone it is never refused). A peer's room stands apart until
// its reply begins to arrive: a peer may be slow to answer (a silent server holds its room until
// its deadline), so the host's input, which waits for room too, does not wait for that room; once
// the reply arrives it waits in turn for room beside the answers and values (what input took
// meanwhile), and is then an answer's room like any other. Until a host states the whole, nothing
// waits. Thread-safe; a Charge may be let go on any thread.
//
// Holders that already hold room never wait for each other: of two that must grow beside each
// other, each holding what the other waits for, neither could ever go. So at most one holder of
// room waits at a time; another that holds room and finds no room to grow is refused at once
// (Reserved::Refused), and gives back what it holds, unless it cannot be refused
// (Conflict::Outwait; and input's line half read, which could only be answered without its
// request's id), in which case the waiting one is refused for it. A value's room (a peer's line
// half read) is waited for by no other holder, so it waits as a reservation holding nothing does.
// Reservations that hold nothing yet wait as ever: they hold nothing another waits for.
//
// A holder that waits for a peer's reply is a holder that waits too, though not for room: its
// reply may need the room it holds. It lends that room to the reply (lend), which the peer's
// reader then takes as its own; and while it lends, it is one of the holders of room that wait.
class MemoryAccount {
  public:
    // An answer's room (given back once it is written), a request's value (counted by its host as
    // it is read), or the room of a peer's reply that has not begun to arrive.
    enum class Kind { Answer, Value, Peer };
    // What a reservation came to: its room taken; for input's look (try_reserve_input with a
    // listener), not yet, to be looked for again once the listener's descriptor is readable;
    // ended by the stop; or refused because another holder of room waits already (or came to
    // wait and cannot be refused).
    enum class Reserved { Taken, Waits, Stopped, Refused };
    // What a holder of room does when it must wait for more while another holder of room waits:
    // it is refused at once (Refuse), or it waits and the waiting holder is refused (Outwait),
    // for a holder whose refusal would cost more than the work it stands for (a peer's stream,
    // whose framing a dropped line would lose).
    enum class Conflict { Refuse, Outwait };
    // Whether a reservation counts the room lent to replies (lend) as others' (Counted), or,
    // made for the reply of a peer that lenders wait for, looks past it as its own (LookedPast).
    enum class LentRoom { Counted, LookedPast };
    class Listener;
    class Lent;

  private:
    // A holder that lends room to a peer's reply it waits for (lend).
    struct Lender {
        std::size_t bytes = 0;
        bool gave_way = false;
        std::function<void()> wake;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t whole = 0; // 0: not stated, nothing waits
        std::size_t answers = 0;
        std::size_t values = 0;
        std::size_t peers = 0;    // room of peers' replies that have not begun to arrive
        std::size_t arriving = 0; // of the peers' room, that of replies waiting to come in
        std::size_t peak = 0;
        std::size_t waiting = 0;
        // Waits of holders that hold room already (at most one Refuse holder among them), and
        // how many times a holder that cannot be refused came to wait: a waiting Refuse holder
        // that sees it change gives way.
        std::size_t holding_waiters = 0;
        std::uint64_t outwaits = 0;
        std::uint64_t wakes = 0;
        // Answers' room that holders waiting for a peer's reply lend to it (lend), and those
        // holders, told when they must give way.
        std::size_t lent = 0;
        std::vector<std::shared_ptr<Lender>> lenders;
        int signal = -1; // an eventfd written on every change while listeners > 0
        std::size_t listeners = 0;
        ~State();
        std::size_t total() const { return answers + values + peers; }
        std::size_t& slot(Kind kind);
        // Counts `bytes` more of `kind`, and the peak with them.
        void add(Kind kind, std::size_t bytes);
        // Tells every lender to give way (call holding the lock); the wakes to call once it is
        // let go.
        std::vector<std::function<void()>> lenders_give_way();
    };
    // Tells the listeners, if any, that the account changed (call holding no lock).
    static void signal_listeners(State& state, bool listened);

  public:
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
        // goes back to the system when it keeps half of them or more (release_free_memory_over),
        // before the room is given back: for room that stood for a large value (gone before its
        // room), whose pages would otherwise stay beside those of the next value the room lets
        // in.
        void trim_when_released(std::size_t least) { m_trim_least = least; }
        // A peer's room whose reply has begun to arrive becomes an answer's room: from then on
        // it is given back as the reply is read, and input waits for it as for any answer. It
        // waits first until it fits beside the answers and values counted (or no answer is):
        // input took its room looking past this one, and the reply would otherwise fill this
        // room beside that of a long line, past the whole. While it waits, unread, no answer
        // waits for its room (it waits for theirs, so the two would wait for each other).
        // Stopped, a peer's room still, once `stopped` is true (its setter follows it with
        // wake_waiters()); otherwise Taken, at once for a charge of another kind. Call it holding
        // no lock.
        [[nodiscard]] Reserved mark_arrived(const std::atomic<bool>& stopped);
        // The same bytes counted as `kind` from now on: the room of a peer's line that was a
        // value while the line was unfinished (the peer may stop halfway for as long as it
        // likes) becomes an answer's once the whole line is in.
        void count_as(Kind kind);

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
    // whole, once no other answer or peer is counted). Waits; gives nothing once `stopped` is
    // true, which its setter follows with wake_waiters(). Call it holding no lock.
    [[nodiscard]] std::optional<Charge> reserve(std::size_t bytes,
                                                const std::atomic<bool>& stopped);
    // Adds `bytes` to `held` (a charge of this account of kind `kind`, or none yet) once they
    // fit beside what is counted, as reserve does, `held` counting as this reservation's own: a
    // holder alone among the answers and peers always gets its room. A value's room (what a
    // peer's unfinished line holds) waits for the answers and peers alike, and no answer, peer
    // or input waits for it as it waits for another answer: it is counted beside them, as the
    // requests' values are. Stopped, `held` unchanged, once `stopped`. While `held` holds room
    // and the bytes do not fit, it waits only as the one holder of room that waits: Refused,
    // `held` unchanged, when another waits already, or (`conflict` Refuse) when one that cannot
    // be refused comes to wait meanwhile.
    // With LentRoom::LookedPast (the reply of a peer that lenders wait for), the lent room
    // counts as `held` does, and the lenders are no holders it waits beside.
    [[nodiscard]] Reserved reserve_more(Charge& held, std::size_t bytes,
                                        const std::atomic<bool>& stopped, Kind kind = Kind::Answer,
                                        Conflict conflict = Conflict::Refuse,
                                        LentRoom lent = LentRoom::Counted);
    // Adds `bytes` to `held` (a charge of this account of kind `kind`, or none yet) when they fit
    // beside everything counted now, without waiting: for what grows across steps and must never
    // wait for room it holds itself (the projects a listing collects). False, `held` unchanged,
    // when they do not fit. Until a whole is stated, always true.
    [[nodiscard]] bool try_count_more(Charge& held, std::size_t bytes, Kind kind);
    // Adds `bytes` to `held` (an answer's charge of this account, or none yet) for the host's
    // input, without waiting: when they fit beside the answers and values counted, or when no
    // other answer is counted. The room of peers whose replies have not begun to arrive is left
    // out: input never waits for a slow peer (a server that does not answer holds its room until
    // its deadline). False, `held` unchanged, when they do not fit.
    [[nodiscard]] bool try_reserve_input(Charge& held, std::size_t bytes);
    // The same for input that waits on `listener` (made before this first look) when it gets no
    // room: Taken, or Waits, `held` unchanged, to look again once the listener's descriptor is
    // readable. While `held` holds room, input waits as reserve_more does with Conflict::Outwait
    // (a holder of room that waits already gives way to it): Refused, `held` unchanged, only when
    // one that cannot be refused came to wait since its first wait.
    [[nodiscard]] Reserved try_reserve_input(Charge& held, std::size_t bytes, Listener& listener);
    // Ends the waits of reserve to look at their `stopped` again.
    void wake_waiters();

    // Room of answers, `bytes` of what is counted, that a holder lends to the reply of a peer it
    // waits for, for as long as the returned Lent lives: the reader of that peer's lines, which
    // the holder waits for, looks past it (LentRoom::LookedPast), so that a reply is never kept
    // out by the room of the request that waits for it. The lender is a holder of room that
    // waits: while it lends, another holder that must wait for room is refused at once, and one
    // that cannot be refused (Conflict::Outwait; input's line half read) makes the lender give
    // way instead: gave_way() turns true and `wake` is called (on that holder's thread, holding
    // no lock of the account). None (a Lent that lends nothing) when another holder of room
    // waits already: the lender would wait beside it. Nothing to lend (0 bytes) always lends.
    [[nodiscard]] std::optional<Lent> lend(std::size_t bytes, std::function<void()> wake);

    // Room lent while it lives (lend). Move-only.
    class Lent {
      public:
        Lent(Lent&& other) noexcept
            : m_state(std::move(other.m_state)), m_lender(std::move(other.m_lender)) {}
        Lent& operator=(Lent&&) = delete;
        ~Lent();
        // Whether another holder of room came to wait that cannot be refused: the lender stops
        // waiting and lets its room go.
        [[nodiscard]] bool gave_way() const;

      private:
        friend class MemoryAccount;
        Lent(std::shared_ptr<State> state, std::shared_ptr<Lender> lender)
            : m_state(std::move(state)), m_lender(std::move(lender)) {}
        std::shared_ptr<State> m_state;
        std::shared_ptr<Lender> m_lender;
    };

    // A wait for room of a thread that watches other descriptors too (poll): its descriptor
    // becomes readable when room is given back, the whole changes or wake_waiters() is called
    // after it was made. Make it before looking for room, clear() it before looking again.
    // Counts as a waiting reservation while it lives. Without a descriptor (none could be made),
    // descriptor() is -1. Move-only.
    class Listener {
      public:
        Listener(Listener&& other) noexcept
            : m_state(std::move(other.m_state)), m_holding(std::exchange(other.m_holding, false)),
              m_outwaits(other.m_outwaits) {}
        Listener& operator=(Listener&&) = delete;
        ~Listener();
        int descriptor() const { return m_state ? m_state->signal : -1; }
        // Takes the pending signal, so that the descriptor is readable again only on a change.
        void clear() const;

      private:
        friend class MemoryAccount;
        explicit Listener(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
        // Whether input that holds room waits on it (counted among the holding waiters), and
        // the account's outwaits when it began to.
        bool m_holding = false;
        std::uint64_t m_outwaits = 0;
    };
    [[nodiscard]] Listener listen();

    // What is counted now, the most ever counted at once, and how many reservations wait (for
    // tests and benchmarks).
    std::size_t counted() const;
    std::size_t peak() const;
    // Starts the most counted at once again from what is counted now (for tests).
    void restart_peak();
    std::size_t waiting() const;
    // How many of the waiting reservations hold room already, lenders included.
    std::size_t waiting_holders() const;

  private:
    // Adds `bytes` of `kind` to the account and to `held`, under the account's lock.
    void add_to(State& state, Charge& held, std::size_t bytes, Kind kind);

    std::shared_ptr<State> m_state;
};

} // namespace quillora

#pragma once

#include "platform/result.hpp"
#include "platform/runtime/memory_account.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// The driver's standard input cut into lines, each at most `max_line_bytes` long (without its
// line end). A longer line is not kept: its bytes are dropped as they arrive and the line is
// reported as TooLong once its end comes, so that no input makes the reader hold more than the
// bound plus one read. The buffer grows with the line it holds, never to the bound ahead of it,
// and what it holds is counted in the process's memory account; a line for which it cannot grow,
// or that cannot be handed out (the allocation fails), is dropped the same way and reported once
// as NoMemory, with the bytes it had when its room ran out. wake() (any thread, also a signal
// watcher) ends a wait for input or for room: next() then answers Woken, at once and ever after.
// next() is for one thread.
//
// Input waits for room. Up to k_kept_capacity the buffer is counted at once (short lines always
// flow: a request in flight may wait for one). A long line takes room as an answer does before
// the buffer grows past that, and before it is handed out the room of the value its parse may
// build (at most 48 times its length, up to `value_bytes`): while other answers hold the account
// and it does not fit beside what is counted, the reader waits and reads nothing, so that the
// rest of the input waits in the pipe. Alone among the answers it always gets its room (a line
// larger than what is free is taken once nothing else is held); the values of requests in
// flight never hold it back (they may wait for a later line), nor does the room of a peer whose
// reply has not begun to arrive (a server that does not answer holds it until its deadline).
// Room given back, wake() and the input's hang-up (its writer gone: what is left is in the pipe
// already, read on without waiting) each end the wait.
//
// A long line that holds room never waits beside another holder of room that waits (the two
// could wait for each other): it is dropped as one past the bound is and reported once as
// NoRoom, with the cause, and what it held is given back. Nor does it wait while a shutdown line
// ({"shutdown":true}) waits in the input behind it: the reader looks at what waits in a pipe, a
// socket or a file without taking it (as it arrives, at least every tenth of a second: all of a
// pipe's or a file's, a piece at a time, and the first MiB of a socket's), and a line that waits
// for room with a shutdown line behind it is reported as NoRoom ("Backend is shutting down"), so
// that the shutdown is heard though the answers that hold the room are not read. A whole line
// that waits for its value's room reads on what follows it meanwhile, as far as the buffer keeps
// at once (its writer may wait with the shutdown line behind what the input holds).
class InputLines {
  public:
    enum class Kind { Line, TooLong, NoMemory, NoRoom, Ended, Woken };
    struct Next {
        Kind kind;
        std::string text; // the line, without its end, for Kind::Line; the cause for NoRoom
        // for Kind::NoMemory and NoRoom: the bytes the line had when it was dropped
        std::size_t held = 0;
        // The room the line's text holds in the process's memory account, from the moment it
        // leaves the buffer (which is counted no more for it) until its holder lets it go; for
        // a long line, also the room of the value its parse builds.
        MemoryAccount::Charge charge;
    };

    // What the buffer keeps between lines, counted at once; a line past it waits for room.
    static constexpr std::size_t k_kept_capacity = std::size_t(4) << 20;

    // Reads `descriptor` (left open); fails with the system's text when the wake-up pipe cannot be
    // made. `value_bytes` is the most a line's parsed value may cost (0: as much as the line).
    [[nodiscard]] static Result<InputLines> open(int descriptor, std::size_t max_line_bytes,
                                                 std::size_t value_bytes = 0);
    InputLines(InputLines&& other) noexcept;
    InputLines& operator=(InputLines&&) = delete;
    InputLines(const InputLines&) = delete;
    InputLines& operator=(const InputLines&) = delete;
    ~InputLines();

    // The next line, or why there is none: the input ended (a last line without a line end still
    // comes first), or wake() was called. A read error counts as the end of the input.
    [[nodiscard]] Next next();
    // Ends the current and every later wait of next(). Async-signal-safe.
    void wake() const;

  private:
    InputLines(int descriptor, std::size_t max_line_bytes, std::size_t value_bytes, int wake_read,
               int wake_write)
        : m_descriptor(descriptor), m_max_line_bytes(max_line_bytes), m_value_bytes(value_bytes),
          m_wake_read(wake_read), m_wake_write(wake_write) {}
    enum class Read { More, Ended, Woken };
    enum class Room { Made, NoMemory, Woken, Refused };
    // Whether the line that waits for room has come whole (what follows it in the buffer is the
    // next lines) or in part (the rest of it comes first in the input).
    enum class LineRead { Whole, InPart };
    // Waits for input or a wake-up and appends what one read brings.
    [[nodiscard]] Read read_more();
    // The line that ends at m_buffer[end] (or the input's end), taken out of the buffer.
    [[nodiscard]] Next take_line(std::size_t end);
    // Makes room for one more read, first taking room in the account for growth past
    // k_kept_capacity (take_room).
    [[nodiscard]] Room make_room();
    // Adds `bytes` to `room` (an answer's charge, or none yet) once they fit as an answer's
    // reservation does, watching the input's hang-up and wake() meanwhile: Woken after wake();
    // Refused, the cause in m_refusal, when it may not wait (another holder of room waits, or a
    // shutdown line waits behind the line, which came as `line` says).
    [[nodiscard]] Room take_room(MemoryAccount::Charge& room, std::size_t bytes, LineRead line);
    // Looks for a shutdown line in text that comes a piece at a time: the line that a piece cut
    // is carried into the next only as far as a shutdown line may be long.
    struct ShutdownScan {
        bool skipping = false; // the bytes up to the first line end are the waiting line's
        bool found = false;
        std::string carried; // the start of the line that the last piece cut
        bool carried_too_long = false;
        void feed(std::string_view piece);
        void carry(std::string_view part);
    };
    // Whether a shutdown line follows the current line, which came as `line` says, in what the
    // buffer holds past it and what waits in the input; looked at again only when what waits
    // in the input changed since `looked` (updated).
    [[nodiscard]] bool shutdown_follows(LineRead line, std::optional<std::size_t>& looked);
    // Feeds `scan` what waits in the input (`pending` bytes), without taking it: a file or a
    // pipe whole, a piece at a time, a socket's first piece (it can only be looked at from its
    // start); nothing for others.
    void look_ahead(ShutdownScan& scan, std::size_t pending);
    // Whether a whole line that waits for room may read on what follows it into the buffer,
    // which stays within k_kept_capacity; and one such read (false: nothing came).
    [[nodiscard]] bool can_read_on() const;
    [[nodiscard]] bool read_on();
    // Reads while the current line is dropped, without growing the buffer: the bytes up to the
    // line's end go, the end and what follows it are kept.
    [[nodiscard]] Read read_dropped();
    // Counts the buffer's capacity in the process's account: up to k_kept_capacity at once,
    // the rest in m_line_room.
    void count_buffer();

    int m_descriptor;
    std::size_t m_max_line_bytes;
    std::size_t m_value_bytes;
    int m_wake_read = -1;
    int m_wake_write = -1;
    std::string m_buffer;      // bytes read and not yet handed out, from m_start on
    std::size_t m_start = 0;   // where the current line begins in m_buffer
    std::size_t m_scanned = 0; // bytes of the current line already searched for its end
    bool m_dropping = false;   // the current line passed the bound: its bytes are dropped
    bool m_no_memory = false;  // ... or its room could not be had
    std::string m_refusal;     // ... or it was refused its room, for this cause
    std::size_t m_held = 0;    // the bytes of a line dropped for its room, when dropped
    bool m_ended = false;
    bool m_hung_up = false;            // the input's writer has gone: room is no longer waited for
    MemoryAccount::Charge m_counted;   // the buffer's capacity up to k_kept_capacity
    MemoryAccount::Charge m_line_room; // ... and beyond it, taken as an answer's room
    int m_look_read = -1;              // a pipe that a look at a piped input copies into
    int m_look_write = -1;
};

} // namespace quillora

#pragma once

#include "platform/result.hpp"
#include "platform/runtime/memory_account.hpp"

#include <cstddef>
#include <string>

namespace quillora {

// The driver's standard input cut into lines, each at most `max_line_bytes` long (without its
// line end). A longer line is not kept: its bytes are dropped as they arrive and the line is
// reported as TooLong once its end comes, so that no input makes the reader hold more than the
// bound plus one read. The buffer grows with the line it holds, never to the bound ahead of it,
// and what it holds is counted in the process's memory account; a line for which it cannot grow,
// or that cannot be handed out (the allocation fails), is dropped the same way and reported once
// as NoMemory, with the bytes it had when its room ran out. wake() (any thread, also a signal
// watcher) ends a wait for input: next() then answers Woken, at once and ever after. next() is for
// one thread.
class InputLines {
  public:
    enum class Kind { Line, TooLong, NoMemory, Ended, Woken };
    struct Next {
        Kind kind;
        std::string text;     // the line, without its end, for Kind::Line
        std::size_t held = 0; // for Kind::NoMemory: the bytes the line had when it was dropped
        // The room the line's text holds in the process's memory account, from the moment it
        // leaves the buffer (which is counted no more for it) until its holder lets it go.
        MemoryAccount::Charge charge;
    };

    // Reads `descriptor` (left open); fails with the system's text when the wake-up pipe cannot be
    // made.
    [[nodiscard]] static Result<InputLines> open(int descriptor, std::size_t max_line_bytes);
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
    InputLines(int descriptor, std::size_t max_line_bytes, int wake_read, int wake_write)
        : m_descriptor(descriptor), m_max_line_bytes(max_line_bytes), m_wake_read(wake_read),
          m_wake_write(wake_write) {}
    enum class Read { More, Ended, Woken };
    // Waits for input or a wake-up and appends what one read brings.
    [[nodiscard]] Read read_more();
    // The line that ends at m_buffer[end] (or the input's end), taken out of the buffer.
    [[nodiscard]] Next take_line(std::size_t end);
    // Makes room for one more read; false when the allocation failed.
    [[nodiscard]] bool make_room();
    // Reads while the current line is dropped, without growing the buffer: the bytes up to the
    // line's end go, the end and what follows it are kept.
    [[nodiscard]] Read read_dropped();
    // Counts the buffer's capacity in the process's account.
    void count_buffer();

    int m_descriptor;
    std::size_t m_max_line_bytes;
    int m_wake_read = -1;
    int m_wake_write = -1;
    std::string m_buffer;      // bytes read and not yet handed out, from m_start on
    std::size_t m_start = 0;   // where the current line begins in m_buffer
    std::size_t m_scanned = 0; // bytes of the current line already searched for its end
    bool m_dropping = false;   // the current line passed the bound: its bytes are dropped
    bool m_no_memory = false;  // ... or its room could not be had
    std::size_t m_held = 0;    // the bytes of a line dropped for its room, when dropped
    bool m_ended = false;
    MemoryAccount::Charge m_counted; // the buffer's capacity
};

} // namespace quillora

#pragma once

#include "platform/json/json_pieces.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quillora {

// Whole lines to a descriptor (standard output, standard error), written in order by a thread of
// its own, so that no other thread waits longer than it is allowed to for a reader that has
// stopped reading. Until a stop, line() waits while more than a bounded amount is still unwritten
// (the reader sets the pace, as a blocking write would). After stop_after(deadline), line() waits
// at most until the deadline and drops the line past it, and the thread starts a line only when
// the descriptor takes it whole at once (on a pipe: when the pipe has room for all of it), waiting
// for room until the deadline and dropping the line otherwise. So a line written after a stop is
// written whole or not at all, and hold_between_lines() lets the process end between two lines.
// The writing thread is never joined. Thread-safe.
class LineWriter {
  public:
    // Starts the writing thread for `descriptor` (left open); fails with "Failed to start a
    // thread: ..." when it cannot start.
    [[nodiscard]] static Result<std::shared_ptr<LineWriter>> start(int descriptor);

    // Queues `text` and a line end.
    void line(std::string text);
    // Queues the text of `pieces` and a line end as one line: a byte list's text is made as it is
    // written, a bounded piece at a time, so a long answer is never held whole as text. After a
    // stop the line is made whole first (it is written whole or not at all).
    void line(JsonPieces pieces);

    // From now on nothing waits for the reader past `deadline` (the earliest deadline given
    // holds).
    void stop_after(std::chrono::steady_clock::time_point deadline);

    // Waits until every queued line is written (true), or until `until` or the stop's deadline
    // passes, or a line has been dropped for want of time after the stop (false).
    [[nodiscard]] bool flush(std::optional<std::chrono::steady_clock::time_point> until);

    // For the end of the process: waits until no line is being written, at most until `until`,
    // and from then on starts none. True when no line was in the middle of being written.
    bool hold_between_lines(std::chrono::steady_clock::time_point until);

    struct Shared; // the state the writing thread shares with the callers

  private:
    void queue(JsonPieces text);
    explicit LineWriter(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    std::shared_ptr<Shared> m_shared;
};

} // namespace quillora

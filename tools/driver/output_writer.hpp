#pragma once

#include "platform/json/json_pieces.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillora {

// The driver's standard output: whole lines, written in the order given by a thread of its own,
// so that no other thread waits for a client that has stopped reading longer than it is allowed
// to. Until a stop, line() waits while more than a bounded amount is still unwritten (the client
// sets the pace, as a blocking write would); after stop_after(deadline) it waits at most until
// the deadline and drops the line past it. The writing thread is never joined: a process that
// ends with lines unwritten leaves it blocked in its write. Thread-safe.
class OutputWriter {
  public:
    // Writes to `descriptor` (left open). When no thread can be started, lines are written by
    // the caller instead.
    explicit OutputWriter(int descriptor);

    // Queues `text` and a line end.
    void line(std::string text);
    // Queues the text of `pieces` and a line end as one line: a byte list's text is made as it
    // is written, a bounded piece at a time, so a long answer is never held whole as text.
    void line(JsonPieces pieces);

    // From now on nothing waits for the client past `deadline`.
    void stop_after(std::chrono::steady_clock::time_point deadline);

    // Waits until every queued line is written, or until `until` passes; true when written.
    [[nodiscard]] bool flush(std::optional<std::chrono::steady_clock::time_point> until);

  private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace quillora

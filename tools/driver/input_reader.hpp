#pragma once

#include "core/backend/lifecycle.hpp"
#include "tools/driver/driver_state.hpp"
#include "tools/driver/input_lines.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace quillora {

// Reads lines until the input ends or a stop wakes it, at most the queue's bound ahead of the
// dispatcher, and hands them on as text. The shutdown line is acted on here, before any later
// line is taken: from then on the dispatcher runs nothing, and this thread reads on only once the
// backend's shutdown signal is set, so that a lock that a running command waits for and gets
// afterwards already sees it. A line that cannot be held (memory ran out) is answered once as
// invalid and skipped.
// It starts before the backend exists, so that the end of input is heard while the start-up is
// held up (a data folder that does not answer); `backend` is the backend once it is made, and is
// asked only at the shutdown line: before it is made no command runs, so the reader reads on at
// once and still hears the end of input. Runs on a thread of its own.
void read_input(std::shared_ptr<DriverState> state, std::shared_ptr<LineQueue> queue,
                std::shared_ptr<InputLines> lines, std::function<std::optional<Backend>()> backend,
                std::size_t max_line_bytes);

} // namespace quillora

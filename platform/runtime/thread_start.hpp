#pragma once

#include "platform/result.hpp"

#include <cstddef>
#include <functional>
#include <thread>

namespace quillora {

// Starts a thread that runs `body`; fails with "Failed to start a thread: <reason>" when the
// system refuses (a process at its thread limit: EAGAIN), and `body` is then destroyed unrun.
// Any thread.
[[nodiscard]] Result<std::thread> start_thread(std::move_only_function<void()> body);

// A seam for tests of a process at its thread limit: from now on every `every_nth` call of
// start_thread fails as the system would (the first, second, ... (n-1)th succeed, the nth fails,
// and so on); 0 lets every start through again. Any thread.
void fail_thread_starts(std::size_t every_nth);

} // namespace quillora

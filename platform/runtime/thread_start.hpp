#pragma once

#include "platform/result.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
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

// A seam for tests of a process that cannot start a thread it needs: from now on only the
// `nth` call of start_thread fails (1: the next one); 0 lets every start through again. Any
// thread.
void fail_thread_start_at(std::size_t nth);

// What a failed start of a thread says: "Failed to start a thread: <reason>".
inline constexpr std::string_view k_thread_start_failed = "Failed to start a thread: ";

// The failure of a task that `what` names ("File sync", "Compilation") from the failure text of
// its join: a thread that could not start says so as it is; anything else escaped the task:
// "<what> task panicked: <text>".
[[nodiscard]] std::string task_failure(std::string_view what, const std::string& text);

} // namespace quillora

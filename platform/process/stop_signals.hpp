#pragma once

#include "platform/result.hpp"

#include <functional>

namespace quillora {

// Turns the requests to stop that the system delivers to a program (SIGINT from Ctrl-C, SIGTERM
// from a service manager or `kill`) into one call of `on_stop` on a thread of its own, so that
// the program can shut down in its normal way instead of dying in the middle of a write. Call
// once, from main, before any other thread starts: the threads started afterwards inherit that
// the signals are kept for this watcher. Every later signal calls `on_repeat` (when given) on the
// same thread, as a user who asks twice wants the process ended at once; `on_stop` is called
// once. Children started through platform/process get the default handling back. Fails with the
// system's text, or "Failed to start a thread: ..." (the signals are then left as they were).
// Blocks SIGINT and SIGTERM in the calling thread; the threads it starts afterwards inherit the
// block. A program that watches the stop signals has them blocked from its first moment, before
// any thread exists (a library's own included), by linking the object library
// quillora_early_stop_signals, which calls this before every initialiser; watch_stop_signals
// then takes what came meanwhile. Fails with the system's text.
[[nodiscard]] Status block_stop_signals();

[[nodiscard]] Status watch_stop_signals(std::function<void()> on_stop,
                                        std::function<void()> on_repeat = {});

} // namespace quillora

#pragma once

#include "platform/result.hpp"

#include <functional>

namespace quillora {

// Turns the requests to stop that the system delivers to a program (SIGINT from Ctrl-C, SIGTERM
// from a service manager or `kill`) into one call of `on_stop` on a thread of its own, so that
// the program can shut down in its normal way instead of dying in the middle of a write. Call
// once, from main, before any other thread starts: the threads started afterwards inherit that
// the signals are kept for this watcher. Later signals are ignored; a second request while the
// first is being handled does not call `on_stop` again. Children started through platform/process
// get the default handling back.
[[nodiscard]] Status watch_stop_signals(std::function<void()> on_stop);

} // namespace quillora

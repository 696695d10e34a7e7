#pragma once

#include "shell/invocation.hpp"

#include <optional>
#include <string>
#include <variant>

namespace quillora {

namespace run_events {
// The application is about to exit (the last window closed, or a request to quit).
struct ExitRequested {
    std::optional<int> code;
};
struct WindowDestroyed {
    std::string label;
};
struct WindowFocused {
    std::string label;
    bool focused;
};
} // namespace run_events

using RunEvent =
    std::variant<run_events::ExitRequested, run_events::WindowDestroyed, run_events::WindowFocused>;

// The shell's reaction to the application's life. Main thread only. An exit request shuts the
// backend down and blocks until that is done; the last window's destruction asks for exit with
// code 0; a window that gains the focus sends "window-focus-restored" (payload null) to every
// page.
void handle_run_event(ShellApp& app, const RunEvent& event);

} // namespace quillora

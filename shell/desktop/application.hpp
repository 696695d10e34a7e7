#pragma once

#include "shell/desktop/desktop_app.hpp"

#include <functional>
#include <memory>

namespace quillora {

struct ApplicationOptions {
    // The front end's files; the embedded dist/ folder unless a caller supplies its own.
    AssetSource assets = find_embedded_asset;
    // Called on the main thread after start-up, before the event loop runs.
    std::move_only_function<void(const std::shared_ptr<DesktopApp>&)> on_started;
};

// The program: builds the application context on a thread with an 8 MiB stack, starts GTK,
// creates the hidden, maximized window "main", runs the setup hook (the backend, the safety
// task), then the event loop until the last window is gone or the process is asked to stop
// (SIGINT, SIGTERM); the backend is shut down before it returns. Returns the exit code: 0 after
// a normal end, 1 when start-up fails (the cause on standard error), 101 when the context
// cannot be built. Main thread, once per process.
int run_application(int argc, char** argv, ApplicationOptions options);

} // namespace quillora

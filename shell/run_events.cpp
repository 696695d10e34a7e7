/*
 * Turns window and exit events into calls on the application: a backend shutdown, a request to
 * exit, or an event for the pages.
 */
#include "shell/run_events.hpp"

#include "core/backend/lifecycle.hpp"
#include "platform/runtime/thread_pool.hpp"

namespace quillora {

namespace {

void on_exit_requested(ShellApp& app) {
    std::optional<Backend> backend = app.managed_backend();
    // Without a registered backend, as after a failed setup_app, there is nothing to shut down.
    if (!backend)
        return;
    // The runtime's workers keep running the work that shutdown waits for.
    (void)spawn([backend = *backend] { shutdown_backend(backend); }).join();
}

} // namespace

void handle_run_event(ShellApp& app, const RunEvent& event) {
    if (std::holds_alternative<run_events::ExitRequested>(event)) {
        on_exit_requested(app);
        return;
    }
    if (std::holds_alternative<run_events::WindowDestroyed>(event)) {
        if (app.window_count() == 0)
            app.request_exit(0);
        return;
    }
    // Only the focus alternative is left here; a fourth one added to RunEvent would make this
    // std::get throw.
    const auto& focus = std::get<run_events::WindowFocused>(event);
    if (focus.focused && app.find_window(focus.label))
        app.emit_event("window-focus-restored", Json(nullptr));
}

} // namespace quillora

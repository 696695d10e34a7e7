/*
 * Finds the backend's folders, builds the backend on them and registers it with the application,
 * then leaves a timed task watching the main window. A failed folder lookup can be handed to
 * setup_app as it is, which returns its message before building anything. The backend's shutdown
 * signal ends the waiting task early.
 */
#include "shell/setup.hpp"

#include "platform/fs/known_folders.hpp"
#include "platform/runtime/diagnostics.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "shell/app_config.hpp"
#include "shell/app_event_sink.hpp"
#include "shell/host_messages.hpp"

#include <cstdio>
#include <thread>

namespace quillora {

Result<BackendPaths> resolve_backend_paths() {
    auto home = TRY(home_folder());
    return BackendPaths{application_data_folder(home), home, system_temp_folder()};
}

Status setup_app(const std::shared_ptr<ShellApp>& app, Result<BackendPaths> paths) {
    if (!paths)
        return failure(std::move(paths.error()));
    auto events = std::make_shared<AppEventSink>(app, nullptr);
    auto host = std::make_shared<ShellHostMessages>();
    Backend backend = TRY(create_backend(std::move(*paths), std::move(events), std::move(host)));
    app->manage_backend(backend);
    force_show_main_window(app, backend.subscribe_shutdown());
    return {};
}

void force_show_main_window(std::shared_ptr<ShellApp> app, WatchReceiver<bool> stop,
                            std::chrono::milliseconds delay) {
    // Weak, so that the application is never released on a worker thread.
    (void)spawn([weak_app = std::weak_ptr<ShellApp>(app), stop = std::move(stop), delay]() mutable {
        auto deadline = std::chrono::steady_clock::now() + delay;
        // The first test catches a shutdown raised before this task began to run; after that, only
        // a wait that reaches the deadline goes on to the window check.
        if (stop.current() || stop.wait_for_change(deadline) != WatchReceiver<bool>::Wake::TimedOut)
            return;
        std::shared_ptr<ShellApp> app = weak_app.lock();
        if (!app)
            return;
        // Looking up and showing a window belong to the main thread, so the worker only posts the
        // check.
        app->run_on_main([weak_app] {
            // Locked again because the application may have gone while this work was queued.
            std::shared_ptr<ShellApp> app = weak_app.lock();
            if (!app)
                return;
            std::shared_ptr<ShellWindow> window = app->find_window(k_main_window_label);
            if (!window || window->is_visible())
                return;
            write_diagnostic("[safety] Main window still hidden after 8s, force-showing");
            window->show();
            window->focus();
        });
    });
}

} // namespace quillora

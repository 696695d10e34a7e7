#pragma once

#include "platform/runtime/watch.hpp"
#include "shell/invocation.hpp"

#include <chrono>
#include <memory>

namespace quillora {

// The three folders of the backend: the data folder of the application identifier, the home
// folder ("Cannot determine home directory" when there is none) and the temporary folder.
[[nodiscard]] Result<BackendPaths> resolve_backend_paths();

// The setup hook: builds the one backend on `paths` with the shell's event sink and host
// messages, registers it with the application, and starts the safety task that shows "main"
// if the page never does. Main thread, once, before the first command. Fails with the message
// of the path resolution or of create_backend; nothing is registered then.
[[nodiscard]] Status setup_app(const std::shared_ptr<ShellApp>& app, Result<BackendPaths> paths);

// After `delay`, shows and focuses the window "main" if it exists and is still hidden, writing
// "[safety] Main window still hidden after 8s, force-showing" to standard error. Runs as a
// detached task, which ends at once, showing nothing, when `stop` (the backend's shutdown) is
// raised or its sender goes first, so that it never holds up the end of the process; the check
// itself runs on the main thread. Never fails.
void force_show_main_window(std::shared_ptr<ShellApp> app, WatchReceiver<bool> stop,
                            std::chrono::milliseconds delay = std::chrono::seconds(8));

} // namespace quillora

// quillora: the desktop application.
//
// Stops. The first SIGINT or SIGTERM asks the application to exit, as closing its last window
// does, and starts the stop's deadline: from then on the process ends within two seconds
// whatever any thread is doing (platform/runtime/stop_deadline). A second one ends it at once.
// The signals are blocked at the program's first moment, before the libraries it loads start any
// thread (quillora_early_stop_signals): one that comes during the start-up waits for the watcher
// and stops the application as a later one does.
// The threads this needs (the stop-signal watcher, the watchdog, the writer of standard error)
// start before anything else; when one cannot, the application writes one line on standard error
// and exits 1.

#include "platform/process/stop_signals.hpp"
#include "platform/runtime/allocator_arenas.hpp"
#include "platform/runtime/diagnostics.hpp"
#include "platform/runtime/line_writer.hpp"
#include "platform/runtime/stop_deadline.hpp"
#include "shell/desktop/application.hpp"
#include "shell/desktop/main_thread.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace {

using namespace quillora;

// Hands a stop signal to the application's main thread once the application exists.
class StopForwarder {
  public:
    // The watcher's thread.
    void request() {
        std::lock_guard lock(m_mutex);
        m_requested = true;
        forward();
    }
    // The main thread, once the application is built.
    void attach(const std::shared_ptr<DesktopApp>& app) {
        std::lock_guard lock(m_mutex);
        m_app = app;
        forward();
    }

  private:
    void forward() {
        std::shared_ptr<DesktopApp> app = m_app.lock();
        if (!m_requested || !app)
            return;
        m_requested = false;
        post_to_main([app] { app->request_exit(0); });
    }
    std::mutex m_mutex;
    std::weak_ptr<DesktopApp> m_app;
    bool m_requested = false;
};

} // namespace

int main(int argc, char** argv) {
    limit_allocator_arenas();
    map_large_blocks();
    auto stop = std::make_shared<StopForwarder>();
    // Before any other thread starts, so that every thread leaves these signals to the watcher.
    if (auto watched = watch_stop_signals(
            [stop] {
                begin_stop_deadline();
                stop->request();
            },
            [] { end_process(0); });
        !watched)
        refuse_to_start("Quillora could not start: " + watched.error());
    if (auto watchdog = start_stop_watchdog(); !watchdog)
        refuse_to_start("Quillora could not start: " + watchdog.error());
    auto errors = LineWriter::start(::fileno(stderr));
    if (!errors)
        refuse_to_start("Quillora could not start: " + errors.error());
    keep_lines_whole(*errors);
    use_diagnostics_writer(*errors);
    ApplicationOptions options;
    options.on_started = [stop](const std::shared_ptr<DesktopApp>& app) { stop->attach(app); };
    return run_application(argc, argv, std::move(options));
}

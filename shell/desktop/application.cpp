#include "shell/desktop/application.hpp"

#include "platform/fs/known_folders.hpp"
#include "platform/process/piped_child.hpp"
#include "shell/app_config.hpp"
#include "shell/app_folders.hpp"
#include "shell/setup.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace quillora {

namespace {

constexpr std::size_t k_context_stack_size = 8 * 1024 * 1024;

// What the application is built from: the main window and the front end's entry page.
struct AppContext {
    WindowSpec main_window;
    Result<void> status;
};

struct ContextJob {
    const AssetSource* assets;
    AppContext context;
};

void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    job->context.main_window = main_window_spec();
    if (!(*job->assets)(k_entry_page))
        job->context.status = failure(std::string("the front end has no ") + k_entry_page);
    return nullptr;
}

// Builds the context on its own thread with an 8 MiB stack and waits for it.
std::optional<AppContext> build_context_on_large_stack(const AssetSource& assets) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, k_context_stack_size);
    ContextJob job{&assets, {}};
    pthread_t thread;
    int created = pthread_create(&thread, &attributes, build_context, &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    pthread_join(thread, nullptr);
    if (!job.context.status) {
        std::fprintf(stderr, "The generated application context failed during creation: %s\n",
                     job.context.status.error().c_str());
        return std::nullopt;
    }
    return std::move(job.context);
}

gboolean on_stop_signal(gpointer data) {
    static_cast<DesktopApp*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
}

// The application's own folders, open to the page's file-system facility.
void allow_application_folders(FileScope& scope, const BackendPaths& paths) {
    ApplicationFolders folders = application_folders(paths.home);
    for (const std::filesystem::path& folder :
         {paths.data, folders.config, folders.cache, folders.log})
        scope.allow_application_folder(folder, ScopeDepth::Recursive);
}

} // namespace

int run_application(int argc, char** argv, ApplicationOptions options) {
    // A write to an agent that has gone fails with an error instead of ending the application.
    ignore_broken_pipe_signal();
    std::optional<AppContext> context = build_context_on_large_stack(options.assets);
    if (!context)
        return 101;
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("Quillora could not be built: cannot open the display\n", stderr);
        return 1;
    }
    std::shared_ptr<DesktopApp> app = DesktopApp::create(options.assets);
    if (auto created = app->create_window(context->main_window); !created) {
        std::fprintf(stderr, "Quillora could not be built: %s\n", created.error().c_str());
        return 1;
    }
    // A task that answers late may still hold the application; its GTK objects must never be
    // released on that task's thread, so the application is kept until the process ends.
    static auto* kept_until_exit = new std::vector<std::shared_ptr<DesktopApp>>();
    kept_until_exit->push_back(app);
    // The stop signals are handled on this thread, by the event loop, from before the backend
    // exists until the process ends: one that comes during start-up stops the application once
    // its loop runs, and one that comes while it exits is consumed without killing it halfway.
    (void)g_unix_signal_add(SIGINT, on_stop_signal, app.get());
    (void)g_unix_signal_add(SIGTERM, on_stop_signal, app.get());
    Result<BackendPaths> paths = resolve_backend_paths();
    if (paths)
        allow_application_folders(app->file_scope(), *paths);
    if (auto setup = setup_app(app, std::move(paths)); !setup) {
        std::fprintf(stderr, "Quillora could not start: %s\n", setup.error().c_str());
        return 1;
    }
    if (options.on_started)
        options.on_started(app);
    return app->run();
}

} // namespace quillora

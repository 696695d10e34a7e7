// Opening a link or a file with the desktop's default program. Only web, mail and file links and
// existing absolute paths are opened; the system's handler is asked first, then xdg-open, which
// is started with an argument vector (never through a shell) and whose exit status is the
// answer.

#include "shell/desktop/desktop_impl.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillora {

namespace {

constexpr guint k_launch_wait_ms = 5000;

bool allowed_scheme(const std::string& url) {
    char* scheme = g_uri_parse_scheme(url.c_str());
    if (!scheme)
        return false;
    std::string lowered = scheme;
    g_free(scheme);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered == "http" || lowered == "https" || lowered == "mailto" || lowered == "file";
}

// The xdg-open run whose end answers the page; a program that keeps running past the wait is
// taken as opened.
struct Launch {
    // Once the child watch is set, on_child_exit owns the Launch and frees it; the timer only
    // borrows it.
    Responder responder;
    std::string target;
    guint timer = 0;
};

// Takes the Launch back into a unique_ptr, so it is freed on each way out. It runs once, when
// xdg-open ends, even if the wait was over long before.
void on_child_exit(GPid pid, gint status, gpointer data) {
    std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
    g_spawn_close_pid(pid);
    // A timer still waiting would later use the freed Launch, so it is removed. Zero means it has
    // already fired and its source no longer exists.
    if (launch->timer)
        g_source_remove(launch->timer);
    GError* error = nullptr;
    // True only for a normal exit with status 0; another exit code or a signal fills `error` with
    // the reason.
    if (g_spawn_check_wait_status(status, &error))
        return launch->responder.answer(Reply(Json(nullptr)));
    std::string reason = error ? error->message : "it failed";
    g_clear_error(&error);
    launch->responder.reject(
        fmt::format("Failed to open {}: xdg-open: {}", launch->target, reason));
}

// Must not free the Launch, which the child watch still needs. Clearing `timer` tells
// on_child_exit that there is no source left to remove.
gboolean on_launch_wait_over(gpointer data) {
    auto* launch = static_cast<Launch*>(data);
    launch->timer = 0;
    launch->responder.answer(Reply(Json(nullptr)));
    return G_SOURCE_REMOVE;
}

// `uri` is what the system's handler gets; `target` is what xdg-open gets and what messages show.
// They are the same for a link and differ for a path.
void open_with_system(Responder responder, const std::string& uri, const std::string& target) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return responder.answer(Reply(Json(nullptr)));
    // The first reason is kept so that a failed start of xdg-open can report both. The error has
    // to be cleared before it is passed to g_spawn_async, as GLib expects it to be null.
    std::string system_reason = error ? error->message : "no default program";
    g_clear_error(&error);

    const char* argv[] = {"xdg-open", target.c_str(), nullptr};
    GPid pid = 0;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would reap the process itself and the child watch
    // could not read its exit status.
    auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                             G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL);
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, flags, nullptr, nullptr, &pid,
                       &error)) {
        std::string reason = error ? error->message : "cannot start xdg-open";
        g_clear_error(&error);
        return responder.reject(
            fmt::format("Failed to open {}: {}; {}", target, system_reason, reason));
    }
    // The responder is moved only after the start has succeeded, since the failure branch above
    // still needs it.
    auto* launch = new Launch{std::move(responder), target, 0};
    launch->timer = g_timeout_add(k_launch_wait_ms, on_launch_wait_over, launch);
    g_child_watch_add(pid, on_child_exit, launch);
}

} // namespace

void add_opener_facility(FacilityTable& table) {
    table.add("plugin:opener|open_url", [](Invocation& invocation) {
        CommandCall call(invocation);
        auto url = call.text("url");
        if (!url)
            return invocation.responder.reject(url.error());
        // xdg-open would read a leading '-' as an option, and a NUL would cut the text short where
        // it is passed on as a C string.
        if (url->empty() || url->front() == '-' || url->find('\0') != std::string::npos ||
            !allowed_scheme(*url))
            return invocation.responder.reject(fmt::format(
                "Failed to open {}: only http, https, mailto and file links are opened", *url));
        open_with_system(std::move(invocation.responder), *url, *url);
    });
    table.add("plugin:opener|open_path", [](Invocation& invocation) {
        CommandCall call(invocation);
        auto path = call.text("path");
        if (!path)
            return invocation.responder.reject(path.error());
        std::error_code error;
        // The error_code form makes a path that cannot be examined count as not existing, where
        // the other form would throw.
        if (path->empty() || path->front() != '/' || path->find('\0') != std::string::npos ||
            !std::filesystem::exists(*path, error))
            return invocation.responder.reject(
                fmt::format("Failed to open {}: only an existing absolute path is opened", *path));
        char* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
        std::string file_uri = uri ? uri : "";
        g_free(uri);
        open_with_system(std::move(invocation.responder), file_uri, *path);
    });
}

} // namespace quillora

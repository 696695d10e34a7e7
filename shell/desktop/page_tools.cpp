// Reading a window's page from the outside: running a script in it and taking a snapshot.

#include "shell/desktop/desktop_impl.hpp"

namespace quillora {

namespace {

template <class T> struct Pending { std::move_only_function<void(T)> done; };

struct PendingSnapshot {
    std::string png_path;
    std::move_only_function<void(Status)> done;
};

void finish_script(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending<Result<std::string>>> pending(
        static_cast<Pending<Result<std::string>>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (!value) {
        std::string message = error ? error->message : "the script failed";
        g_clear_error(&error);
        pending->done(failure(message));
        return;
    }
    char* json = jsc_value_to_json(value, 0);
    std::string text = json ? json : "null";
    g_free(json);
    g_object_unref(value);
    pending->done(std::move(text));
}

void finish_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingSnapshot> pending(static_cast<PendingSnapshot*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
        std::string message = error ? error->message : "no snapshot";
        g_clear_error(&error);
        pending->done(failure(message));
        return;
    }
    cairo_status_t written = cairo_surface_write_to_png(surface, pending->png_path.c_str());
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS) {
        pending->done(failure(cairo_status_to_string(written)));
        return;
    }
    pending->done({});
}

} // namespace

void DesktopApp::run_page_script(std::string_view label, const std::string& body,
                                 std::move_only_function<void(Result<std::string>)> done) {
    WebWindow* window = m_impl->find(label);
    if (!window) {
        done(failure("no window labelled " + std::string(label)));
        return;
    }
    auto* pending = new Pending<Result<std::string>>{std::move(done)};
    webkit_web_view_call_async_javascript_function(
        window->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
        nullptr, finish_script, pending);
}

void DesktopApp::save_snapshot(std::string_view label, const std::string& png_path,
                               std::move_only_function<void(Status)> done) {
    WebWindow* window = m_impl->find(label);
    if (!window) {
        done(failure("no window labelled " + std::string(label)));
        return;
    }
    auto* pending = new PendingSnapshot{png_path, std::move(done)};
    webkit_web_view_get_snapshot(window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, finish_snapshot, pending);
}

} // namespace quillora

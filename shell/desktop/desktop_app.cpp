#include "shell/desktop/desktop_app.hpp"

#include "platform/runtime/stop_deadline.hpp"
#include "shell/desktop/desktop_impl.hpp"
#include "shell/desktop/main_thread.hpp"
#include "shell/run_events.hpp"

#include <gdk/gdkx.h>
// Xlib defines `Status` as a macro; ours is the Result type.
#undef Status

namespace quillora {

namespace {

// A window as the dispatcher sees it: its label, looked up again on every use so that a closed
// window is simply not found. Safe to keep and to release on any thread.
class DesktopWindow final : public ShellWindow {
  public:
    DesktopWindow(std::string label, std::weak_ptr<DesktopApp> app)
        : m_label(std::move(label)), m_app(std::move(app)) {}

    std::string label() const override { return m_label; }

    bool is_visible() const override {
        WebWindow* window = find();
        return window && gtk_widget_get_visible(window->window);
    }

    void show() override {
        if (WebWindow* window = find())
            gtk_widget_show(window->window);
    }

    void focus() override {
        if (WebWindow* window = find())
            gtk_window_present(GTK_WINDOW(window->window));
    }

    Status set_theme(WindowTheme theme) override {
        WebWindow* window = find();
        if (!window)
            return failure("Failed to resolve native window handle: the window is closed");
        gtk_widget_realize(window->window);
        GdkWindow* native = gtk_widget_get_window(window->window);
        if (!native || !GDK_IS_X11_WINDOW(native))
            return failure("Failed to resolve native window handle: not an X11 window");
        // The window manager draws the title bar in the variant the window asks for.
        gdk_x11_window_set_theme_variant(
            native, theme == WindowTheme::Dark ? const_cast<char*>("dark") : nullptr);
        window->theme = theme;
        return {};
    }

    void emit_event(std::string_view name, const OrderedJson& payload) override {
        post_to_main([app = m_app, label = m_label, name = std::string(name), payload] {
            std::shared_ptr<DesktopApp> alive = app.lock();
            if (!alive)
                return;
            if (WebWindow* window = alive->impl().find(label))
                deliver_event(*window, name, payload);
        });
    }

  private:
    WebWindow* find() const {
        std::shared_ptr<DesktopApp> app = m_app.lock();
        if (!app)
            return nullptr;
        return app->impl().find(m_label);
    }

    std::string m_label;
    std::weak_ptr<DesktopApp> m_app;
};

} // namespace

WebWindow* DesktopApp::Impl::find(std::string_view label) const {
    for (const auto& window : windows) {
        if (window->label == label)
            return window.get();
    }
    return nullptr;
}

std::uint32_t DesktopApp::Impl::add_resource(std::shared_ptr<PageResource> resource) {
    std::uint32_t rid = next_rid++;
    resources.emplace(rid, std::move(resource));
    return rid;
}

void DesktopApp::Impl::drop_dialogs_of(std::string_view label) {
    std::vector<std::unique_ptr<PendingDialog>> dropped;
    std::erase_if(dialogs, [&](std::unique_ptr<PendingDialog>& dialog) {
        if (dialog->window_label != label)
            return false;
        dropped.push_back(std::move(dialog));
        return true;
    });
    // The page that asked is gone: the dialog closes and its reply is released unanswered.
    for (auto& dialog : dropped)
        dialog->close();
}

void PendingDialog::close() {
    if (native) {
        g_signal_handlers_disconnect_matched(native, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                             this);
        gtk_native_dialog_destroy(native);
        g_object_unref(native);
        native = nullptr;
    }
    if (dialog) {
        g_signal_handlers_disconnect_matched(dialog, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                             this);
        gtk_widget_destroy(dialog);
        dialog = nullptr;
    }
}

void deliver_event(WebWindow& window, std::string_view name, const OrderedJson& payload) {
    // ASCII-only JSON is a valid JavaScript expression.
    std::string script = "window.__QUILLORA__ && window.__QUILLORA__.deliver(" +
                         Json(name).dump(-1, ' ', true, Json::error_handler_t::replace) + ", " +
                         payload.dump(-1, ' ', true, Json::error_handler_t::replace) + ");";
    webkit_web_view_evaluate_javascript(window.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

DesktopApp::DesktopApp() : m_impl(std::make_unique<Impl>()) {}

DesktopApp::~DesktopApp() {
    for (const auto& window : m_impl->windows) {
        g_signal_handlers_disconnect_by_data(window->window, window.get());
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(window->view),
                                             window.get());
        gtk_widget_destroy(window->window);
    }
}

std::shared_ptr<DesktopApp> DesktopApp::create(AssetSource assets) {
    std::shared_ptr<DesktopApp> app(new DesktopApp());
    app->m_impl->self = app;
    app->m_impl->assets = assets;
    register_asset_scheme(std::move(assets));
    return app;
}

std::optional<Backend> DesktopApp::managed_backend() const {
    std::lock_guard lock(m_impl->backend_mutex);
    return m_impl->backend;
}

void DesktopApp::manage_backend(Backend backend) {
    std::lock_guard lock(m_impl->backend_mutex);
    m_impl->backend = std::move(backend);
}

Status DesktopApp::create_window(const WindowSpec& spec) {
    if (m_impl->find(spec.label))
        return failure("a window labelled `" + spec.label + "` already exists");
    if (m_impl->exiting)
        return failure("the application is exiting");
    m_impl->windows.push_back(build_web_window(spec, *m_impl));
    if (m_impl->app_menu_rid != 0)
        refresh_attached_menus(*m_impl);
    return {};
}

std::shared_ptr<ShellWindow> DesktopApp::find_window(std::string_view label) {
    if (!m_impl->find(label))
        return nullptr;
    return std::make_shared<DesktopWindow>(std::string(label), weak_from_this());
}

std::size_t DesktopApp::window_count() const {
    return m_impl->windows.size();
}

std::vector<std::string> DesktopApp::window_labels() const {
    std::vector<std::string> labels;
    for (const auto& window : m_impl->windows)
        labels.push_back(window->label);
    return labels;
}

void DesktopApp::emit_event(std::string_view name, const OrderedJson& payload) {
    post_to_main([app = weak_from_this(), name = std::string(name), payload] {
        std::shared_ptr<DesktopApp> alive = app.lock();
        if (!alive)
            return;
        for (const auto& window : alive->m_impl->windows)
            deliver_event(*window, name, payload);
    });
}

void DesktopApp::run_on_main(std::move_only_function<void()> work) {
    post_to_main(std::move(work));
}

void DesktopApp::request_exit(int code) {
    if (m_impl->exiting)
        return;
    // The stop: where a watchdog runs, the process ends within its deadline from here.
    begin_stop_deadline();
    m_impl->exiting = true;
    m_impl->exit_code = code;
    // The commands that wait for the worker are refused; the one it runs is not waited for
    // before the shutdown, which ends its waits. Nothing it runs outlives the application.
    m_impl->commands.close();
    handle_run_event(*this, run_events::ExitRequested{code});
    m_impl->commands.join();
    if (m_impl->loop_running)
        gtk_main_quit();
}

int DesktopApp::run() {
    if (m_impl->exiting)
        return m_impl->exit_code;
    m_impl->loop_running = true;
    gtk_main();
    m_impl->loop_running = false;
    return m_impl->exit_code;
}

void DesktopApp::close_window(std::string_view label) {
    WebWindow* window = m_impl->find(label);
    if (!window)
        return;
    // A modal dialog of the window would hold the input and keep the close request from it;
    // the page that waits for the dialog's answer is going away.
    m_impl->drop_dialogs_of(label);
    // A window that was never shown has no native window to send the close request to.
    if (gtk_widget_get_realized(window->window))
        gtk_window_close(GTK_WINDOW(window->window));
    else
        gtk_widget_destroy(window->window);
}

} // namespace quillora

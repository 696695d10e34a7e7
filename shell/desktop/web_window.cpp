/*
 * Builds a GTK top-level window around a single WebKit view and ties its signals to the
 * application's run events. A window starts in build_web_window, which gives the signal handlers a
 * raw pointer to the record and returns ownership to the caller. It ends in on_destroy, which
 * takes the record out of the owner's list and then reports the loss. In between,
 * on_active_changed reports focus and on_decide_policy guards navigation.
 */
#include "shell/desktop/desktop_impl.hpp"
#include "shell/run_events.hpp"

namespace quillora {

namespace {

void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<WebWindow*>(data);
    DesktopApp::Impl* owner = window->owner;
    // The label and the application are taken first, because the erase below may free the record
    // and the event still needs both.
    std::string label = window->label;
    std::shared_ptr<DesktopApp> app = owner->self.lock();
    // Handlers are matched by their data pointer, so none of them can run later with a record that
    // is gone.
    g_signal_handlers_disconnect_by_data(window->window, window);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(window->view),
                                         window);
    owner->drop_dialogs_of(label);
    if (window->accelerators)
        g_object_unref(window->accelerators);
    std::erase_if(owner->windows, [&](const auto& open) { return open.get() == window; });
    if (app)
        handle_run_event(*app, run_events::WindowDestroyed{label});
}

void on_active_changed(GObject* object, GParamSpec*, gpointer data) {
    auto* window = static_cast<WebWindow*>(data);
    bool active = gtk_window_is_active(GTK_WINDOW(object));
    if (std::shared_ptr<DesktopApp> app = window->owner->self.lock())
        handle_run_event(*app, run_events::WindowFocused{window->label, active});
}

// Keeps the window on the front end: navigation elsewhere is refused (links are not followed
// inside the application).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A missing address is refused like a foreign one; FALSE hands one of our own pages to
    // WebKit's default handling.
    if (uri && g_str_has_prefix(uri, k_page_origin))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

} // namespace

std::unique_ptr<WebWindow> build_web_window(const WindowSpec& spec, DesktopApp::Impl& owner) {
    auto record = std::make_unique<WebWindow>();
    record->label = spec.label;
    record->owner = &owner;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    record->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content); // the view holds it
    record->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(record->window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(record->window), spec.width, spec.height);
    // The minimum applies to the view, so other widgets in the vertical box add to the window's
    // smallest height.
    gtk_widget_set_size_request(GTK_WIDGET(record->view), spec.min_width, spec.min_height);
    record->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(record->box), GTK_WIDGET(record->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(record->window), record->box);
    // Only the contents are shown here; the top-level stays hidden until a caller shows it.
    gtk_widget_show(GTK_WIDGET(record->view));
    gtk_widget_show(record->box);
    record->accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(record->window), record->accelerators);
    if (spec.state == WindowState::Maximized)
        gtk_window_maximize(GTK_WINDOW(record->window));

    // The raw pointer stays valid when the unique_ptr is moved, since the record itself keeps its
    // address.
    g_signal_connect(record->window, "destroy", G_CALLBACK(on_destroy), record.get());
    g_signal_connect(record->window, "notify::is-active", G_CALLBACK(on_active_changed),
                     record.get());
    g_signal_connect(record->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    connect_script_bridge(*record);
    if (owner.app_menu_rid != 0) {
        record->menu_rid = owner.app_menu_rid;
    }

    std::string uri = std::string(k_page_origin) + spec.page;
    webkit_web_view_load_uri(record->view, uri.c_str());
    return record;
}

} // namespace quillora

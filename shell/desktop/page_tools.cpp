// Reading a window's page from the outside: running a script in it and taking a snapshot.

#include "shell/desktop/desktop_impl.hpp"

namespace quillora {

namespace {

// Carries a move-only callback through the gpointer of an asynchronous WebKit call. It is made
// with new at the start, and the finishing function frees it.
template <class T> struct Pending { std::move_only_function<void(T)> done; };

// The path is copied because the snapshot is finished after save_snapshot has returned, when the
// caller's string may be gone.
struct PendingSnapshot {
    std::string png_path;
    std::move_only_function<void(Status)> done;
};

// Completes run_page_script: the script's value reaches `done` as JSON text, so a returned string
// arrives with its quotes. The unique_ptr frees the callback on both ways out.
void finish_script(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending<Result<std::string>>> pending(
        static_cast<Pending<Result<std::string>>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    // A script that throws ends here too, with the exception's message as the failure.
    if (!value) {
        std::string message = error ? error->message : "the script failed";
        g_clear_error(&error);
        pending->done(failure(message));
        return;
    }
    char* json = jsc_value_to_json(value, 0);
    // A value with no JSON form, such as undefined, gives null here and is reported as the text
    // "null".
    std::string text = json ? json : "null";
    g_free(json);
    g_object_unref(value);
    pending->done(std::move(text));
}

// Completes save_snapshot. The PNG is written before `done` is called, so the file can be read as
// soon as success is reported.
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
    // The write status is already saved, so the surface can be released once for both outcomes.
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS) {
        pending->done(failure(cairo_status_to_string(written)));
        return;
    }
    pending->done({});
}

} // namespace

// `body` is the body of an async function, so it must use `return` to give a result: "return 1 +
// 1" yields the text "2", and a returned promise is awaited. For an unknown label `done` is called
// before this returns, otherwise later from the main loop.
void DesktopApp::run_page_script(std::string_view label, const std::string& body,
                                 std::move_only_function<void(Result<std::string>)> done) {
    WebWindow* window = m_impl->find(label);
    if (!window) {
        done(failure("no window labelled " + std::string(label)));
        return;
    }
    // Released to WebKit as a raw pointer; finish_script takes it back.
    auto* pending = new Pending<Result<std::string>>{std::move(done)};
    webkit_web_view_call_async_javascript_function(
        window->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
        nullptr, finish_script, pending);
}

// Saves just the visible part of the page, not its full scrolled length. The folder of `png_path`
// must already exist, since cairo creates the file but no folders.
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

namespace quillora {

namespace {

// The keyboard event of a real Escape key press on `window`.
void send_escape(GdkWindow* window) {
    GdkDisplay* display = gdk_window_get_display(window);
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // Asks the keymap which physical key gives Escape on this layout. With no match `count` is 0,
    // and the fixed key code and group 0 are used below.
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_Escape, &keys,
                                      &count);
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // gdk_event_free drops a reference to the event's window, so the event must own one of its
    // own.
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = GDK_KEY_Escape;
    event->key.hardware_keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 9;
    event->key.group = count > 0 ? static_cast<guint8>(keys[0].group) : 0;
    g_free(keys);
    // GTK expects an input event to name its device; a made-up event has none until it is set.
    if (GdkSeat* seat = gdk_display_get_default_seat(display))
        gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
    // Handles the event at once and not through the queue, so its handlers have run when this
    // returns.
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// The toplevel dialog window GTK shows for a pending native file dialog.
GtkWidget* shown_file_dialog() {
    // The list is ours to free but holds no references to the windows. With several visible file
    // dialogs, the last one in the list is taken.
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* item = toplevels; item; item = item->next) {
        auto* widget = GTK_WIDGET(item->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget))
            found = widget;
    }
    g_list_free(toplevels);
    return found;
}

// Searches depth first and stops at the first match; an item's own label is compared before its
// submenu is entered. The label keeps its mnemonic underscore, so "_Copy" matches and "Copy" does
// not.
GtkWidget* find_menu_item(GtkWidget* shell, const std::string& text) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    GtkWidget* found = nullptr;
    for (GList* child = children; child && !found; child = child->next) {
        auto* item = GTK_WIDGET(child->data);
        if (!GTK_IS_MENU_ITEM(item))
            continue;
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        // GTK gives null for an item whose child is not a plain label, such as one with an icon
        // box, so the label is checked before it is compared.
        if (label && text == label)
            found = item;
        else if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)))
            found = find_menu_item(submenu, text);
    }
    g_list_free(children);
    return found;
}

} // namespace

// The widget holding the GTK grab is the one that would get the key. A menu is addressed directly,
// while for any other widget the key goes to its toplevel window.
Status DesktopApp::press_escape() {
    GtkWidget* grab = gtk_grab_get_current();
    if (!grab)
        return failure("no dialog or menu holds the input");
    GtkWidget* target = GTK_IS_MENU(grab) ? grab : gtk_widget_get_toplevel(grab);
    GdkWindow* window = gtk_widget_get_window(target);
    if (!window)
        return failure("the dialog or menu has no window");
    send_escape(window);
    return {};
}

// Works on the newest dialog. The choice is set on the native chooser, but the answer has to be
// given on the GTK dialog that shows it, and only after the choice is in place.
Status DesktopApp::choose_in_dialog(const std::vector<std::string>& paths) {
    if (m_impl->dialogs.empty() || !m_impl->dialogs.back()->native)
        return failure("no file dialog is open");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(m_impl->dialogs.back()->native);
    GtkWidget* shown = shown_file_dialog();
    if (!shown)
        return failure("the file dialog is not shown");
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
        // Saving takes just the first path, split in two because the file may not exist yet:
        // "/tmp/a.txt" becomes the folder "/tmp" and the name "a.txt".
        std::filesystem::path path(paths.empty() ? "" : paths.front());
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else {
        // Selecting adds to what is already selected, so the earlier selection is cleared first.
        gtk_file_chooser_unselect_all(chooser);
        for (const std::string& path : paths)
            gtk_file_chooser_select_filename(chooser, path.c_str());
    }
    gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_ACCEPT);
    return {};
}

// Button names are case-sensitive. A name outside the table and a known button that this box lacks
// give different failures.
Status DesktopApp::press_dialog_button(const std::string& button) {
    if (m_impl->dialogs.empty() || !m_impl->dialogs.back()->dialog)
        return failure("no message box is open");
    const std::pair<const char*, int> responses[] = {{"Ok", GTK_RESPONSE_OK},
                                                     {"Cancel", GTK_RESPONSE_CANCEL},
                                                     {"Yes", GTK_RESPONSE_YES},
                                                     {"No", GTK_RESPONSE_NO}};
    for (const auto& [name, response] : responses) {
        if (button != name)
            continue;
        GtkWidget* widget = gtk_dialog_get_widget_for_response(
            GTK_DIALOG(m_impl->dialogs.back()->dialog), response);
        if (!widget)
            return failure("the message box has no button " + button);
        // Clicks the real button, so the box closes through the same handlers as for a user.
        gtk_button_clicked(GTK_BUTTON(widget));
        return {};
    }
    return failure("unknown button " + button);
}

// Native file dialogs and message boxes are kept in the same list, so both are counted.
std::size_t DesktopApp::open_dialog_count() const {
    return m_impl->dialogs.size();
}

// Emits the item's "activate" signal, so the handler connected in build_item runs as it would for
// a click. Success means the item was found and activated, not that its action worked.
Status DesktopApp::activate_menu_item(std::string_view label, const std::string& text) {
    WebWindow* window = m_impl->find(label);
    if (!window || !window->menu_bar)
        return failure("the window has no menu bar");
    GtkWidget* item = find_menu_item(window->menu_bar, text);
    if (!item)
        return failure("no menu item labelled " + text);
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return {};
}

} // namespace quillora

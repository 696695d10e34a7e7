// The GTK menus built from the menu model: a window's menu bar, a popup, and what an activated item
// does (a standard item's own action, or the event "menu-event" {id} to every page).

#include "shell/desktop/menu_model.hpp"
#include "shell/desktop/page_images.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

namespace quillora {

namespace {

// The standard items; what each does is run_standard_item's.
const StandardItem k_standard_items[] = {
    {"Separator", ""},
    {"Copy", "_Copy"},
    {"Cut", "Cu_t"},
    {"Paste", "_Paste"},
    {"SelectAll", "Select _All"},
    {"Undo", "_Undo"},
    {"Redo", "_Redo"},
    {"Minimize", "Mi_nimize"},
    {"Maximize", "Ma_ximize"},
    {"Fullscreen", "_Fullscreen"},
    {"Hide", "_Hide"},
    {"CloseWindow", "_Close Window"},
    {"Quit", "_Quit"},
};

} // namespace

// Compares names case-sensitively, so "Copy" is found and "copy" is not. The pointer leads into a
// static table, so it stays valid for the whole run and is not freed.
const StandardItem* standard_item(std::string_view name) {
    for (const StandardItem& item : k_standard_items) {
        if (name == item.name)
            return &item;
    }
    return nullptr;
}

// Splits the text at each '+': the last part names the key and the parts before it are modifiers.
// "CmdOrCtrl+Shift+S" becomes three parts and ends as the keyval of "s" with GDK_CONTROL_MASK |
// GDK_SHIFT_MASK.
Result<std::pair<guint, GdkModifierType>> parse_accelerator(const std::string& text) {
    auto invalid = [&] { return failure(fmt::format("invalid accelerator `{}`", text)); };
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, '+');)
        parts.push_back(part);
    // An empty text gives no parts, and "Ctrl++" gives "Ctrl" and an empty key, so both are
    // refused here. The plus key has to be written "Plus".
    if (parts.empty() || parts.back().empty())
        return invalid();
    unsigned modifiers = 0;
    // Stops before the last part, so a lone key such as "F5" runs no pass and keeps a zero mask.
    // Modifier names match in any case.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string name = parts[i];
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" ||
            name == "control" || name == "cmd" || name == "command")
            modifiers |= GDK_CONTROL_MASK;
        else if (name == "shift")
            modifiers |= GDK_SHIFT_MASK;
        else if (name == "alt" || name == "option")
            modifiers |= GDK_MOD1_MASK;
        else if (name == "super" || name == "meta")
            modifiers |= GDK_SUPER_MASK;
        else
            return invalid();
    }
    // GDK has separate keyvals for "S" and "s", so a single letter is lowered and Shift counts
    // only through the mask. Longer names are matched as written: "Enter" is translated to GDK's
    // "Return", while "F5" passes unchanged.
    std::string key = parts.back();
    if (key.size() == 1)
        key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
    else if (key == "Enter")
        key = "Return";
    else if (key == "Esc")
        key = "Escape";
    else if (key == "Plus")
        key = "plus";
    else if (key == "Space")
        key = "space";
    // GDK answers GDK_KEY_VoidSymbol for a name it does not know, which is how a misspelt key is
    // noticed.
    guint keyval = gdk_keyval_from_name(key.c_str());
    if (keyval == GDK_KEY_VoidSymbol || keyval == 0)
        return invalid();
    return std::make_pair(keyval, GdkModifierType(modifiers));
}

namespace {

// Falls back to the first window when none has the focus, as can happen when the item was chosen
// from a tray icon's menu. Null means there are no windows at all.
WebWindow* active_window(DesktopApp::Impl& impl) {
    for (const auto& window : impl.windows) {
        if (gtk_window_is_active(GTK_WINDOW(window->window)))
            return window.get();
    }
    return impl.windows.empty() ? nullptr : impl.windows.front().get();
}

// Editing commands go to the web view of the active window, the others to the window itself. A
// name without a branch here does nothing.
void run_standard_item(DesktopApp::Impl& impl, const std::string& name) {
    WebWindow* window = active_window(impl);
    // Handled before the window check, so quitting from a tray menu works even with no window
    // open.
    if (name == "Quit") {
        if (auto app = impl.self.lock())
            app->request_exit(0);
        return;
    }
    if (!window)
        return;
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    if (name == "Copy")
        webkit_web_view_execute_editing_command(window->view, WEBKIT_EDITING_COMMAND_COPY);
    else if (name == "Cut")
        webkit_web_view_execute_editing_command(window->view, WEBKIT_EDITING_COMMAND_CUT);
    else if (name == "Paste")
        webkit_web_view_execute_editing_command(window->view, WEBKIT_EDITING_COMMAND_PASTE);
    else if (name == "SelectAll")
        webkit_web_view_execute_editing_command(window->view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
    else if (name == "Undo")
        webkit_web_view_execute_editing_command(window->view, WEBKIT_EDITING_COMMAND_UNDO);
    else if (name == "Redo")
        webkit_web_view_execute_editing_command(window->view, WEBKIT_EDITING_COMMAND_REDO);
    else if (name == "Minimize")
        gtk_window_iconify(gtk_window);
    else if (name == "Maximize")
        gtk_window_maximize(gtk_window);
    else if (name == "Fullscreen")
        gtk_window_fullscreen(gtk_window);
    else if (name == "Hide")
        gtk_widget_hide(window->window);
    else if (name == "CloseWindow") {
        // The locked pointer keeps the application alive during the call; if it is already gone,
        // nothing is closed.
        if (auto app = impl.self.lock())
            app->close_window(window->label);
    }
}

// What an item's signal handler needs. It holds the rid and not the resource, so an item whose
// resource has been removed finds nothing when clicked. The raw `impl` must outlive the widget.
struct Activation {
    DesktopApp::Impl* impl;
    std::uint32_t rid;
};

// GLib calls this when the handler's closure is released, at the latest when the widget is
// finalized, so each Activation is freed together with its menu item.
void drop_activation(gpointer data, GClosure*) {
    delete static_cast<Activation*>(data);
}

// Looks the item up in the model at the time of the click, so it acts on the current id and kind
// and not on those from when the widget was built.
void on_activate(GtkMenuItem* widget, gpointer data) {
    auto* activation = static_cast<Activation*>(data);
    DesktopApp::Impl& impl = *activation->impl;
    auto item = impl.resource<MenuResource>(activation->rid);
    if (!item)
        return;
    // GTK toggles a check item before it calls this handler, so the widget already holds the new
    // state. Storing it in the model keeps the tick when the menus are rebuilt.
    if (item->kind == "Check")
        item->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
    // Standard items act by themselves and return here, so the page gets no "menu-event" for them.
    if (item->kind == "Predefined") {
        run_standard_item(impl, item->predefined);
        return;
    }
    for (const auto& window : impl.windows)
        deliver_event(*window, "menu-event", Json{{"id", item->id}});
}

// Declared ahead because build_item and fill_shell call each other for nested submenus.
GtkWidget* build_item(DesktopApp::Impl& impl, std::uint32_t rid, GtkAccelGroup* accelerators,
                      int depth);

// Appends the children in the order of the model. A child that build_item cannot make is left out
// and the rest still appear.
void fill_shell(DesktopApp::Impl& impl, const MenuResource& menu, GtkWidget* shell,
                GtkAccelGroup* accelerators, int depth) {
    for (std::uint32_t child : menu.items) {
        if (GtkWidget* widget = build_item(impl, child, accelerators, depth + 1))
            gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
    }
}

GtkWidget* build_item(DesktopApp::Impl& impl, std::uint32_t rid, GtkAccelGroup* accelerators,
                      int depth) {
    auto item = impl.resource<MenuResource>(rid);
    // The depth limit ends the recursion for a submenu that contains itself, directly or through
    // another. Items directly in a menu have depth 1, so levels 1 to 32 are built and level 33 is
    // dropped.
    if (!item || depth > 32)
        return nullptr;
    if (item->kind == "Predefined" && item->predefined == "Separator") {
        GtkWidget* separator = gtk_separator_menu_item_new();
        gtk_widget_show(separator);
        return separator;
    }
    // An underscore in the text marks the mnemonic letter, so "Cu_t" shows as "Cut" with the t
    // underlined.
    GtkWidget* widget = item->kind == "Check"
                            ? gtk_check_menu_item_new_with_mnemonic(item->text.c_str())
                            : gtk_menu_item_new_with_mnemonic(item->text.c_str());
    // Setting a tick emits "activate", so this must come before the handler is connected below;
    // otherwise every rebuild would send the page a "menu-event".
    if (item->kind == "Check")
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item->checked);
    if (item->kind == "Icon" && item->icon) {
        if (auto image = find_image(impl, item->icon)) {
            // An icon beside the label: the item's child becomes a box of both.
            GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
            // The item holds the label's reference, so without this extra one removing the label
            // would destroy it before it reaches the box.
            g_object_ref(label);
            gtk_container_remove(GTK_CONTAINER(widget), label);
            GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
            GdkPixbuf* pixbuf = (*image)->pixbuf();
            gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(pixbuf));
            g_object_unref(pixbuf);
            gtk_container_add(GTK_CONTAINER(box), label);
            g_object_unref(label);
            gtk_container_add(GTK_CONTAINER(widget), box);
            gtk_widget_show_all(box);
        }
    }
    gtk_widget_set_sensitive(widget, item->enabled);
    // Popups pass no accelerator group, so their items get no shortcut. An accelerator that does
    // not parse is left off and the item is still built.
    if (item->accelerator && accelerators) {
        if (auto parsed = parse_accelerator(*item->accelerator))
            gtk_widget_add_accelerator(widget, "activate", accelerators, parsed->first,
                                       parsed->second, GTK_ACCEL_VISIBLE);
    }
    // A submenu's own item gets no handler, so opening it sends no event. The depth is passed
    // unchanged because fill_shell adds the one.
    if (item->kind == "Submenu") {
        GtkWidget* submenu = gtk_menu_new();
        fill_shell(impl, *item, submenu, accelerators, depth);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
    } else {
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate),
                              new Activation{&impl, rid}, drop_activation, GConnectFlags(0));
    }
    gtk_widget_show(widget);
    return widget;
}
} // namespace

// Takes a "Menu" or a "Submenu" as the root and builds a new GtkMenu on each call, so later
// changes to the model need another call.
GtkWidget* build_popup_menu(DesktopApp::Impl& impl, std::uint32_t rid) {
    auto menu = impl.resource<MenuResource>(rid);
    if (!menu || !menu->holds_items())
        return nullptr;
    GtkWidget* shell = gtk_menu_new();
    fill_shell(impl, *menu, shell, nullptr, 0);
    return shell;
}

void refresh_attached_menus(DesktopApp::Impl& impl) {
    for (const auto& window : impl.windows) {
        // A window's own menu goes before the application's; 0 in both means the window has no
        // bar.
        std::uint32_t rid = window->menu_rid ? window->menu_rid : impl.app_menu_rid;
        auto menu = rid ? impl.resource<MenuResource>(rid) : nullptr;
        if (!menu) {
            // Forgetting the rid lets a later refresh use the application's menu for this window.
            window->menu_rid = 0;
            if (window->menu_bar) {
                gtk_widget_destroy(window->menu_bar);
                window->menu_bar = nullptr;
            }
            continue;
        }
        // The bar is made once and then only refilled, so it keeps its place in the window's box.
        if (!window->menu_bar) {
            window->menu_bar = gtk_menu_bar_new();
            gtk_box_pack_start(GTK_BOX(window->box), window->menu_bar, FALSE, FALSE, 0);
        }
        // The old items go before the new ones are added, which also frees their Activations and
        // takes their shortcuts out of the window's accelerator group. gtk_container_foreach
        // allows the callback to destroy the child it is given.
        gtk_container_foreach(
            GTK_CONTAINER(window->menu_bar),
            [](GtkWidget* child, gpointer) { gtk_widget_destroy(child); }, nullptr);
        fill_shell(impl, *menu, window->menu_bar, window->accelerators, 0);
        gtk_widget_show(window->menu_bar);
    }
    refresh_tray_menus(impl);
}

} // namespace quillora

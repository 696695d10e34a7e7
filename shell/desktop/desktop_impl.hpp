#pragma once

// The inside of DesktopApp, shared by its source files. Includes GTK and WebKit; never include it
// from a public header.

#include "shell/desktop/desktop_app.hpp"
#include "shell/dispatcher_worker.hpp"
#include "shell/facilities/facility_table.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>
#include <set>

namespace quillora {

// One open window: a GtkWindow holding a box with an optional menu bar above the web view.
// Owned by DesktopApp::Impl; main thread.
struct WebWindow {
    std::string label;
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    WebKitWebView* view = nullptr;
    DesktopApp::Impl* owner = nullptr;
    std::optional<WindowTheme> theme; // as last set through set_native_window_theme
    GtkWidget* menu_bar = nullptr;    // the window's menu, when one is set
    std::uint32_t menu_rid = 0;       // the menu resource shown in menu_bar (0: none)
    GtkAccelGroup* accelerators = nullptr;
    bool inspector_open = false;
};

// Something the page holds by number (rid): an image, a menu or menu item, a tray icon. Owned
// by the resource table; main thread.
struct PageResource {
    virtual ~PageResource() = default;
};

// A modal dialog whose answer the page awaits. Answered when the user responds; dropped
// unanswered (its reply released) when its window closes first.
struct PendingDialog {
    DesktopApp::Impl* owner = nullptr;
    std::string window_label;
    GtkNativeDialog* native = nullptr; // file dialogs
    GtkWidget* dialog = nullptr;       // message boxes
    std::move_only_function<void(int response)> finish;

    // Disconnects this record's handlers and closes the dialog. Main thread.
    void close();
};

struct DesktopApp::Impl {
    std::weak_ptr<DesktopApp> self;
    AssetSource assets;
    mutable std::mutex backend_mutex;
    std::optional<Backend> backend;
    std::vector<std::unique_ptr<WebWindow>> windows; // main thread
    bool loop_running = false;
    bool exiting = false;
    int exit_code = 0;
    // Runs the pages' commands that may wait for the backend, off the main thread.
    CommandWorker commands;

    std::map<std::uint32_t, std::shared_ptr<PageResource>> resources; // main thread
    std::uint32_t next_rid = 1;
    std::uint32_t app_menu_rid = 0;                      // the menu shown by every window (0: none)
    std::vector<std::unique_ptr<PendingDialog>> dialogs; // main thread
    std::set<std::uint64_t> event_listeners;             // ids handed out by "listen"
    std::set<std::string> app_listeners;                 // "register_listener" names
    std::uint64_t next_listener = 1;

    WebWindow* find(std::string_view label) const;
    std::uint32_t add_resource(std::shared_ptr<PageResource> resource);
    template <class T> std::shared_ptr<T> resource(std::uint32_t rid) const {
        auto found = resources.find(rid);
        return found == resources.end() ? nullptr : std::dynamic_pointer_cast<T>(found->second);
    }
    // Drops the dialogs of a window that is closing, without answering them.
    void drop_dialogs_of(std::string_view label);
};

// Delivers an event to the page of one window, the payload's keys in the order they stand in it.
// Main thread.
void deliver_event(WebWindow& window, std::string_view name, const OrderedJson& payload);

// Rebuilds every menu bar and tray menu after the menu model changed. Main thread.
void refresh_attached_menus(DesktopApp::Impl& impl);

// The facility table of the desktop: the window-free facilities and those of GTK and WebKit.
const FacilityTable& desktop_facilities();

// The parts of that table, one per facility.
void add_desktop_app_facility(FacilityTable& table);
void add_window_facility(FacilityTable& table);
void add_webview_facility(FacilityTable& table);
void add_dialog_facility(FacilityTable& table);
void add_opener_facility(FacilityTable& table);
void add_menu_facility(FacilityTable& table);
void add_tray_facility(FacilityTable& table);
void add_image_facility(FacilityTable& table);

// What a facility operation works on: the application, its inside and the calling window.
struct PageCall {
    DesktopApp& app;
    DesktopApp::Impl& impl;
    WebWindow* caller; // null when the calling window is gone
};
PageCall page_call(CommandCall& call);

// The window named by the optional `label` argument, else the calling window; fails with
// "window not found" (naming the label when one was given).
Result<WebWindow*> target_window(CommandCall& call, const PageCall& page);

// The origin of every page of the front end.
inline constexpr const char* k_page_origin = "quillora://app/";

// Registers the "quillora" scheme serving `assets` on the default web context. Once per process.
void register_asset_scheme(AssetSource assets);

// Builds the GTK window and web view of `spec`, hidden, and starts loading its page.
std::unique_ptr<WebWindow> build_web_window(const WindowSpec& spec, DesktopApp::Impl& owner);

// Connects the page's "quillora" message handler of `window` to the dispatcher.
void connect_script_bridge(WebWindow& window);

} // namespace quillora

#pragma once

// The inside of DesktopApp, shared by its source files. Includes GTK and WebKit; never include it
// from a public header.

#include "shell/desktop/desktop_app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>

namespace quillora {

// One open window: a GtkWindow holding the web view. Owned by DesktopApp::Impl; main thread.
struct WebWindow {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    DesktopApp::Impl* owner = nullptr;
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

    WebWindow* find(std::string_view label) const;
};

// The origin of every page of the front end.
inline constexpr const char* k_page_origin = "quillora://app/";

// Registers the "quillora" scheme serving `assets` on the default web context. Once per process.
void register_asset_scheme(AssetSource assets);

// Builds the GTK window and web view of `spec`, hidden, and starts loading its page.
std::unique_ptr<WebWindow> build_web_window(const WindowSpec& spec, DesktopApp::Impl& owner);

// Connects the page's "quillora" message handler of `window` to the dispatcher.
void connect_script_bridge(WebWindow& window);

} // namespace quillora

// The table of the page's facilities in the desktop application, and the application, event and
// resource facilities.

#include "platform/fs/known_folders.hpp"
#include "shell/app_config.hpp"
#include "shell/desktop/desktop_impl.hpp"

#include <fmt/format.h>

namespace quillora {

// The cast holds only while these facilities are registered for a DesktopApp. The caller is looked
// up again by its label, so a window that has closed in the meantime gives a null caller, which
// each operation has to allow for.
PageCall page_call(CommandCall& call) {
    auto& app = static_cast<DesktopApp&>(call.app());
    WebWindow* caller = call.window() ? app.impl().find(call.window()->label()) : nullptr;
    return PageCall{app, app.impl(), caller};
}

// An explicit label is enough by itself: it works even when the calling window is gone, and an
// unknown one fails without falling back to the caller.
Result<WebWindow*> target_window(CommandCall& call, const PageCall& page) {
    std::optional<std::string> label = TRY(call.optional_text("label"));
    if (!label) {
        if (!page.caller)
            return failure("window not found");
        return page.caller;
    }
    if (WebWindow* window = page.impl.find(*label))
        return window;
    return failure(fmt::format("window not found: {}", *label));
}

namespace {

// Adds to the plain text check that the name is not empty; the event operations share it, while
// the app listeners below take the name as it comes.
Result<std::string> event_name(CommandCall& call) {
    std::string name = TRY(call.text("event"));
    if (name.empty())
        return failure("invalid args `event` for command `" + call.command() +
                       "`: the event name is empty");
    return name;
}

// These functions report the libraries loaded at run time, which may be newer than the headers the
// program was built with.
std::string shell_version() {
    return fmt::format("GTK {}.{}.{}, WebKitGTK {}.{}.{}", gtk_get_major_version(),
                       gtk_get_minor_version(), gtk_get_micro_version(), webkit_get_major_version(),
                       webkit_get_minor_version(), webkit_get_micro_version());
}

CommandOutcome null_reply() {
    return Reply(Json(nullptr));
}

} // namespace

void add_desktop_app_facility(FacilityTable& table) {
    table.add_sync("plugin:app|version",
                   [](CommandCall&) -> CommandOutcome { return Reply(Json(k_package_version)); });
    table.add_sync("plugin:app|identifier", [](CommandCall&) -> CommandOutcome {
        return Reply(Json(k_application_identifier));
    });
    // The program runs from its build folder or an unpacked archive: no installer bundle.
    table.add_sync("plugin:app|bundle_type",
                   [](CommandCall&) -> CommandOutcome { return null_reply(); });
    table.add_sync("plugin:app|shell_version",
                   [](CommandCall&) -> CommandOutcome { return Reply(Json(shell_version())); });
    table.add_sync("plugin:app|supports_multiple_windows",
                   [](CommandCall&) -> CommandOutcome { return Reply(Json(true)); });
    table.add_sync("plugin:app|register_listener", [](CommandCall& call) -> CommandOutcome {
        std::string name = TRY(call.text("event"));
        // A set keeps no count: registering a name twice stores it once, and a single removal
        // drops it.
        page_call(call).impl.app_listeners.insert(name);
        return null_reply();
    });
    table.add_sync("plugin:app|remove_listener", [](CommandCall& call) -> CommandOutcome {
        std::string name = TRY(call.text("event"));
        page_call(call).impl.app_listeners.erase(name);
        return null_reply();
    });

    table.add_sync("plugin:event|emit", [](CommandCall& call) -> CommandOutcome {
        std::string name = TRY(event_name(call));
        OrderedJson payload = call.value_or_null("payload");
        // The window that emits gets the event too. A missing payload is delivered as null.
        for (const auto& window : page_call(call).impl.windows)
            deliver_event(*window, name, payload);
        return null_reply();
    });
    table.add_sync("plugin:event|emit_to", [](CommandCall& call) -> CommandOutcome {
        std::string name = TRY(event_name(call));
        std::string target = TRY(call.text("target"));
        WebWindow* window = page_call(call).impl.find(target);
        if (!window)
            return std::unexpected(Json("window not found: " + target));
        deliver_event(*window, name, call.value_or_null("payload"));
        return null_reply();
    });
    table.add_sync("plugin:event|listen", [](CommandCall& call) -> CommandOutcome {
        TRY(event_name(call));
        DesktopApp::Impl& impl = page_call(call).impl;
        // Ids start at 1 and only count up, so a late unlisten with an old id cannot remove a
        // newer listener.
        std::uint64_t id = impl.next_listener++;
        impl.event_listeners.insert(id);
        return Reply(Json(id));
    });
    table.add_sync("plugin:event|unlisten", [](CommandCall& call) -> CommandOutcome {
        TRY(event_name(call));
        std::int64_t id = TRY(call.int64("eventId"));
        // An unknown id erases nothing and still gets the null reply, so unlistening twice is
        // harmless.
        page_call(call).impl.event_listeners.erase(static_cast<std::uint64_t>(id));
        return null_reply();
    });

    table.add_sync("plugin:resources|close", [](CommandCall& call) -> CommandOutcome {
        std::int64_t rid = TRY(call.int64("rid"));
        DesktopApp::Impl& impl = page_call(call).impl;
        // Zero and negative numbers are refused before the cast, which would turn -1 into
        // 4294967295. Erasing reports how many entries went, so closing the same rid twice fails
        // the second time.
        if (rid <= 0 || !impl.resources.erase(static_cast<std::uint32_t>(rid)))
            return std::unexpected(Json(fmt::format("resource not found: {}", rid)));
        // Must come before the refresh, so that the rebuild finds no application menu instead of a
        // number that has left the table.
        if (impl.app_menu_rid == rid)
            impl.app_menu_rid = 0;
        // Runs whatever kind of resource was closed, since it may have been a menu or an item of
        // one on display.
        refresh_attached_menus(impl);
        return null_reply();
    });
}

const FacilityTable& desktop_facilities() {
    // Built on the first call and kept for the rest of the process, so the returned reference
    // stays valid; C++ makes this initialisation happen once even when threads race for it.
    static const FacilityTable table = [] {
        FacilityTable built;
        add_fs_facility(built);
        add_path_facility(built);
        add_desktop_app_facility(built);
        add_window_facility(built);
        add_webview_facility(built);
        add_dialog_facility(built);
        add_opener_facility(built);
        add_menu_facility(built);
        add_tray_facility(built);
        add_image_facility(built);
        return built;
    }();
    return table;
}

} // namespace quillora

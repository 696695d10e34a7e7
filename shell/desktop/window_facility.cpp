// The page's window and web-view facilities: queries and changes of the application's windows
// on GTK, with positions and sizes in physical pixels.

#include "shell/app_config.hpp"
#include "shell/desktop/desktop_impl.hpp"

#include <fmt/format.h>
#include <gdk/gdkx.h>
// Xlib defines `Status` as a macro; ours is the Result type.
#undef Status

namespace quillora {

namespace {

using WindowQuery = std::function<Json(WebWindow&)>;
using WindowAction = std::function<Status(WebWindow&)>;

// A success without a value still answers the page, with a JSON null.
CommandOutcome null_reply() {
    return Reply(Json(nullptr));
}

// GTK measures in logical pixels; multiplying by this whole number gives the physical pixels the
// page receives. At scale 2, a logical width of 800 is reported as 1600.
int scale_of(WebWindow& window) {
    return gtk_widget_get_scale_factor(window.window);
}

Json point(int x, int y) {
    return {{"x", x}, {"y", y}};
}

Json extent(int width, int height) {
    return {{"width", width}, {"height", height}};
}

// The native window exists only once GTK has realized the widget. Before that the state is 0, so
// every flag tested against it reads as false.
GdkWindowState window_state(WebWindow& window) {
    GdkWindow* native = gtk_widget_get_window(window.window);
    return native ? gdk_window_get_state(native) : GdkWindowState(0);
}

bool on_x11() {
    return GDK_IS_X11_DISPLAY(gdk_display_get_default());
}

// Succeeds with an empty Status on X11. Callers wrap it in TRY, so on another display the failure
// ends the command before any pointer or window call is made.
Status x11_only(std::string_view operation) {
    if (on_x11())
        return {};
    return failure(fmt::format("{}: not available on this display (only X11 lets an application "
                               "read the pointer or move its own windows)",
                               operation));
}

// A null monitor becomes a JSON null, so callers may pass on a failed lookup unchecked. Geometry
// and work area are both multiplied by the monitor's own scale: 1920 by 1080 at scale 2 is
// reported as 3840 by 2160.
Json monitor_json(GdkMonitor* monitor) {
    if (!monitor)
        return nullptr;
    GdkRectangle geometry{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    // The model may be unknown, and a null C string must not reach the Json constructor, so it is
    // turned into a JSON null first.
    return {{"name", model ? Json(model) : Json(nullptr)},
            {"position", point(geometry.x * scale, geometry.y * scale)},
            {"size", extent(geometry.width * scale, geometry.height * scale)},
            {"workArea",
             {{"position", point(work.x * scale, work.y * scale)},
              {"size", extent(work.width * scale, work.height * scale)}}},
            {"scaleFactor", scale}};
}

// The origin of the native window is the corner of the content in screen coordinates, without the
// window manager's frame. A window that is not realized has no such origin, so GTK's own idea of
// its position stands in.
Json inner_position(WebWindow& window) {
    GdkWindow* native = gtk_widget_get_window(window.window);
    int x = 0, y = 0;
    if (native)
        gdk_window_get_origin(native, &x, &y);
    else
        gtk_window_get_position(GTK_WINDOW(window.window), &x, &y);
    int scale = scale_of(window);
    return point(x * scale, y * scale);
}

// Returns logical pixels, unlike inner_position and inner_size: outer_position and outer_size do
// the scaling. The frame extents include the window manager's decorations; the fallback for an
// unrealized window cannot know them and gives the plain position and size.
GdkRectangle frame(WebWindow& window) {
    GdkRectangle rectangle{};
    if (GdkWindow* native = gtk_widget_get_window(window.window)) {
        gdk_window_get_frame_extents(native, &rectangle);
        return rectangle;
    }
    gtk_window_get_position(GTK_WINDOW(window.window), &rectangle.x, &rectangle.y);
    gtk_window_get_size(GTK_WINDOW(window.window), &rectangle.width, &rectangle.height);
    return rectangle;
}

Json inner_size(WebWindow& window) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window.window), &width, &height);
    int scale = scale_of(window);
    return extent(width * scale, height * scale);
}

// A theme set on the window itself wins; otherwise the application-wide GTK preference decides.
std::string theme_of(WebWindow& window) {
    if (window.theme)
        return *window.theme == WindowTheme::Dark ? "dark" : "light";
    gboolean prefer_dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
                 nullptr);
    return prefer_dark ? "dark" : "light";
}

// Maximizing is a request to the window manager, so a query made right afterwards may still see
// the old state.
void toggle_maximize(WebWindow& window) {
    if (gtk_window_is_maximized(GTK_WINDOW(window.window)))
        gtk_window_unmaximize(GTK_WINDOW(window.window));
    else
        gtk_window_maximize(GTK_WINDOW(window.window));
}

// The page of a new window: the application's own pages only, by relative path or by a
// "quillora://app/" address.
Result<std::string> page_of(const std::string& url) {
    std::string page = url;
    if (page.starts_with(k_page_origin))
        page.erase(0, std::string_view(k_page_origin).size());
    else if (page.find(':') != std::string::npos || page.starts_with("//"))
        return failure(fmt::format("only the application's own pages ({}) may be opened, not {}",
                                   k_page_origin, url));
    // The result is appended to the origin when the window loads, so leading slashes are dropped:
    // "/a.html" becomes "a.html". A bare "/" leaves nothing, and the entry page is used.
    while (page.starts_with('/'))
        page.erase(0, 1);
    return page.empty() ? std::string(k_entry_page) : page;
}

// Creates a window from the page's options {label, url, title, width, height, visible,
// maximized}; the new window shows the page at once unless `visible` is false.
CommandOutcome create_window(CommandCall& call, std::string_view operation) {
    // Missing options are treated as an empty object, which then fails on the required label with
    // a clear message.
    std::optional<Json> given = TRY(call.optional_object("options"));
    OptionReader reader(given.value_or(Json::object()), std::string(operation));
    // An absent size keeps the fallback. The range of 1 to 100000 is checked before the cast,
    // which drops any fraction: 800.7 becomes 800.
    auto size_option = [&](const char* key, int fallback) -> Result<int> {
        std::optional<double> value = TRY(reader.number(key));
        if (!value)
            return fallback;
        if (*value < 1 || *value > 100000)
            return failure(
                fmt::format("{}: the option `{}` must be a positive number", operation, key));
        return static_cast<int>(*value);
    };
    std::optional<std::string> label = TRY(reader.text("label"));
    if (!label || label->empty())
        return std::unexpected(Json(fmt::format("{}: the option `label` is required", operation)));
    std::optional<std::string> url = TRY(reader.text("url"));
    std::optional<std::string> title = TRY(reader.text("title"));
    WindowSpec spec = new_window_spec(*label);
    spec.page = TRY(page_of(url.value_or(k_entry_page)));
    spec.title = title.value_or(k_product_name);
    spec.width = TRY(size_option("width", spec.width));
    spec.height = TRY(size_option("height", spec.height));
    // A window may be asked for that is smaller than the default minimum. With a minimum of 400
    // and a width of 300, the minimum drops to 300; otherwise the view's size request would force
    // the window wider than asked.
    spec.min_width = std::min(spec.min_width, spec.width);
    spec.min_height = std::min(spec.min_height, spec.height);
    if (TRY(reader.flag("maximized", false)))
        spec.state = WindowState::Maximized;
    // Every option is read before the window is created, so a bad one returns early and leaves no
    // half-configured window behind.
    bool visible = TRY(reader.flag("visible", true));
    PageCall page = page_call(call);
    auto created = page.app.create_window(spec);
    if (!created)
        return std::unexpected(Json("Failed to create window: " + created.error()));
    // build_web_window leaves the top-level hidden, so showing it is a separate step. The lookup
    // by label relies on create_window having registered the new window under that label.
    if (visible)
        gtk_widget_show(page.impl.find(*label)->window);
    return null_reply();
}

// Takes the bare operation name and adds the "plugin:window|" prefix itself. The target is
// resolved anew on each call, and a failure there leaves through TRY before the query runs.
void add_query(FacilityTable& table, const std::string& operation, WindowQuery query) {
    table.add_sync("plugin:window|" + operation,
                   [query = std::move(query)](CommandCall& call) -> CommandOutcome {
                       WebWindow* window = TRY(target_window(call, page_call(call)));
                       return Reply(query(*window));
                   });
}

// Expects the full command name, unlike add_query, because both the window and the web-view
// commands are registered through it. The action's Status is turned into the command's outcome.
void add_action(FacilityTable& table, const std::string& name, WindowAction action) {
    table.add_sync(name, [action = std::move(action)](CommandCall& call) -> CommandOutcome {
        WebWindow* window = TRY(target_window(call, page_call(call)));
        return to_outcome(action(*window));
    });
}

// Gives the action lambdas a return type to deduce; a bare `return {}` would need it spelled out,
// as start_dragging does.
Status done() {
    return {};
}

} // namespace

// Commands that only need a target window go through add_query or add_action. Those that take
// arguments, or concern no single window, are registered directly and resolve what they need
// themselves.
void add_window_facility(FacilityTable& table) {
    // The flag is captured by value, as the returned lambda outlives this call. All queries built
    // from it answer false for a window that is not realized yet.
    auto state_flag = [](GdkWindowState flag) {
        return [flag](WebWindow& window) { return Json((window_state(window) & flag) != 0); };
    };
    add_query(table, "is_visible",
              [](WebWindow& window) { return Json(bool(gtk_widget_get_visible(window.window))); });
    add_query(table, "is_focused", [](WebWindow& window) {
        return Json(bool(gtk_window_is_active(GTK_WINDOW(window.window))));
    });
    add_query(table, "is_maximized", [](WebWindow& window) {
        return Json(bool(gtk_window_is_maximized(GTK_WINDOW(window.window))));
    });
    add_query(table, "is_minimized", state_flag(GDK_WINDOW_STATE_ICONIFIED));
    add_query(table, "is_fullscreen", state_flag(GDK_WINDOW_STATE_FULLSCREEN));
    add_query(table, "is_always_on_top", state_flag(GDK_WINDOW_STATE_ABOVE));
    add_query(table, "is_decorated", [](WebWindow& window) {
        return Json(bool(gtk_window_get_decorated(GTK_WINDOW(window.window))));
    });
    add_query(table, "is_resizable", [](WebWindow& window) {
        return Json(bool(gtk_window_get_resizable(GTK_WINDOW(window.window))));
    });
    // GTK has no separate switch: a window that can be resized can be maximized.
    add_query(table, "is_maximizable", [](WebWindow& window) {
        return Json(bool(gtk_window_get_resizable(GTK_WINDOW(window.window))));
    });
    // Judged from the type hint: a normal window counts as minimizable, one hinted as a dialog or
    // utility does not.
    add_query(table, "is_minimizable", [](WebWindow& window) {
        return Json(gtk_window_get_type_hint(GTK_WINDOW(window.window)) ==
                    GDK_WINDOW_TYPE_HINT_NORMAL);
    });
    add_query(table, "is_closable", [](WebWindow& window) {
        return Json(bool(gtk_window_get_deletable(GTK_WINDOW(window.window))));
    });
    add_query(table, "is_enabled", [](WebWindow& window) {
        return Json(bool(gtk_widget_get_sensitive(window.window)));
    });
    add_query(table, "title", [](WebWindow& window) {
        // GTK returns null for a window without a title; the page gets an empty string instead.
        const char* title = gtk_window_get_title(GTK_WINDOW(window.window));
        return Json(title ? title : "");
    });
    add_query(table, "theme", [](WebWindow& window) { return Json(theme_of(window)); });
    add_query(table, "scale_factor", [](WebWindow& window) { return Json(scale_of(window)); });
    add_query(table, "inner_position", inner_position);
    add_query(table, "inner_size", inner_size);
    add_query(table, "outer_position", [](WebWindow& window) {
        GdkRectangle outer = frame(window);
        int scale = scale_of(window);
        return point(outer.x * scale, outer.y * scale);
    });
    add_query(table, "outer_size", [](WebWindow& window) {
        GdkRectangle outer = frame(window);
        int scale = scale_of(window);
        return extent(outer.width * scale, outer.height * scale);
    });
    // Without a native window there is nothing to locate, so the primary monitor is reported. That
    // may be missing too, and monitor_json then answers null.
    add_query(table, "current_monitor", [](WebWindow& window) {
        GdkWindow* native = gtk_widget_get_window(window.window);
        GdkDisplay* display = gtk_widget_get_display(window.window);
        return monitor_json(native ? gdk_display_get_monitor_at_window(display, native)
                                   : gdk_display_get_primary_monitor(display));
    });

    add_action(table, "plugin:window|show", [](WebWindow& window) {
        gtk_widget_show(window.window);
        return done();
    });
    // Presenting does more than move the focus: it also shows a hidden window and restores a
    // minimized one.
    add_action(table, "plugin:window|set_focus", [](WebWindow& window) {
        gtk_window_present(GTK_WINDOW(window.window));
        return done();
    });
    add_action(table, "plugin:window|maximize", [](WebWindow& window) {
        gtk_window_maximize(GTK_WINDOW(window.window));
        return done();
    });
    add_action(table, "plugin:window|minimize", [](WebWindow& window) {
        gtk_window_iconify(GTK_WINDOW(window.window));
        return done();
    });
    add_action(table, "plugin:window|toggle_maximize", [](WebWindow& window) {
        toggle_maximize(window);
        return done();
    });
    // The title bar's double click: only a resizable window changes.
    add_action(table, "plugin:window|internal_toggle_maximize", [](WebWindow& window) {
        if (gtk_window_get_resizable(GTK_WINDOW(window.window)))
            toggle_maximize(window);
        return done();
    });
    add_action(table, "plugin:window|close", [](WebWindow& window) {
        // The label is copied because closing can run on_destroy, which removes the record. After
        // close_window returns, `window` must not be used again.
        std::string label = window.label;
        if (auto app = window.owner->self.lock())
            app->close_window(label);
        return done();
    });
    // Hands the move to the window manager as if button 1 were held at the pointer's present
    // position. The display check comes first, so the pointer is not queried elsewhere than on
    // X11.
    add_action(table, "plugin:window|start_dragging", [](WebWindow& window) -> Status {
        TRY(x11_only("start_dragging"));
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window.window));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer || !gtk_widget_get_visible(window.window))
            return failure("start_dragging: the window is hidden or there is no pointer");
        int x = 0, y = 0;
        // These coordinates stay in logical pixels, because they go back to GTK and not to the
        // page.
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(window.window), 1, x, y, GDK_CURRENT_TIME);
        return {};
    });
    table.add_sync("plugin:window|set_title", [](CommandCall& call) -> CommandOutcome {
        WebWindow* window = TRY(target_window(call, page_call(call)));
        std::string title = TRY(call.text("value"));
        gtk_window_set_title(GTK_WINDOW(window->window), title.c_str());
        return null_reply();
    });
    // Shares create_window with the web-view facility; the name passed here only tells the
    // caller's error messages apart.
    table.add_sync("plugin:window|create", [](CommandCall& call) -> CommandOutcome {
        return create_window(call, "create");
    });
    // Lists hidden windows as well, since it reads the application's own list and not what is on
    // screen.
    table.add_sync("plugin:window|get_all_windows", [](CommandCall& call) -> CommandOutcome {
        Json labels = Json::array();
        for (const auto& window : page_call(call).impl.windows)
            labels.push_back(window->label);
        return Reply(labels);
    });
    table.add_sync("plugin:window|available_monitors", [](CommandCall&) -> CommandOutcome {
        GdkDisplay* display = gdk_display_get_default();
        Json monitors = Json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return Reply(monitors);
    });
    table.add_sync("plugin:window|primary_monitor", [](CommandCall&) -> CommandOutcome {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        // Some displays name no primary monitor, so the first one takes its place. With no
        // monitors at all, the reply is null.
        if (!primary && gdk_display_get_n_monitors(display) > 0)
            primary = gdk_display_get_monitor(display, 0);
        return Reply(monitor_json(primary));
    });
    // Takes physical pixels, so each monitor's logical area is scaled before comparing. The first
    // monitor that contains the point is returned, and a point outside all of them gives null.
    table.add_sync("plugin:window|monitor_from_point", [](CommandCall& call) -> CommandOutcome {
        std::optional<double> x = TRY(call.optional_number("x"));
        std::optional<double> y = TRY(call.optional_number("y"));
        if (!x || !y)
            return std::unexpected(Json(
                "invalid args `x` for command `plugin:window|monitor_from_point`: both x and y "
                "are required numbers"));
        GdkDisplay* display = gdk_display_get_default();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle area{};
            gdk_monitor_get_geometry(monitor, &area);
            int scale = gdk_monitor_get_scale_factor(monitor);
            // The far edges are excluded, so a point on a shared border belongs to one side only.
            // An area from 0 with width 1920 at scale 2 covers x from 0 to 3839; 3840 is already
            // outside.
            if (*x >= area.x * scale && *x < (area.x + area.width) * scale &&
                *y >= area.y * scale && *y < (area.y + area.height) * scale)
                return Reply(monitor_json(monitor));
        }
        return null_reply();
    });
    table.add_sync("plugin:window|cursor_position", [](CommandCall&) -> CommandOutcome {
        TRY(x11_only("cursor_position"));
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer)
            return std::unexpected(Json("cursor_position: the display has no pointer"));
        int x = 0, y = 0;
        GdkScreen* screen = nullptr;
        gdk_device_get_position(pointer, &screen, &x, &y);
        // No window is targeted here, so the scale comes from the root window.
        int scale = gdk_window_get_scale_factor(gdk_get_default_root_window());
        return Reply(point(x * scale, y * scale));
    });
    table.add_sync("plugin:window|activity_name", [](CommandCall&) -> CommandOutcome {
        return std::unexpected(
            Json("activity_name: windows have an activity only on Android, not on Linux"));
    });
    table.add_sync("plugin:window|scene_identifier", [](CommandCall&) -> CommandOutcome {
        return std::unexpected(
            Json("scene_identifier: windows have a scene only on iOS, not on Linux"));
    });
}

void add_webview_facility(FacilityTable& table) {
    // Does the same work as "plugin:window|create", with the same options and checks, because a
    // window and its web view are built together.
    table.add_sync("plugin:webview|create_webview_window", [](CommandCall& call) -> CommandOutcome {
        return create_window(call, "create_webview_window");
    });
    // Each window holds exactly one view, so both fields carry the window's label: "main" gives
    // "main" twice.
    table.add_sync("plugin:webview|get_all_webviews", [](CommandCall& call) -> CommandOutcome {
        Json views = Json::array();
        for (const auto& window : page_call(call).impl.windows)
            views.push_back({{"label", window->label}, {"windowLabel", window->label}});
        return Reply(views);
    });
    add_action(table, "plugin:webview|internal_toggle_devtools", [](WebWindow& window) {
        WebKitSettings* settings = webkit_web_view_get_settings(window.view);
        // WebKit offers the inspector only when developer extras are on, so they are enabled
        // before it is asked to show.
        webkit_settings_set_enable_developer_extras(settings, TRUE);
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(window.view);
        if (window.inspector_open)
            webkit_web_inspector_close(inspector);
        else
            webkit_web_inspector_show(inspector);
        window.inspector_open = !window.inspector_open;
        return done();
    });
    table.add_sync("plugin:webview|set_webview_zoom", [](CommandCall& call) -> CommandOutcome {
        WebWindow* window = TRY(target_window(call, page_call(call)));
        std::optional<double> value = TRY(call.optional_number("value"));
        // The negated comparison also refuses a value that is not a number, which `<= 0.0` would
        // let through. 1.0 is normal size, 20.0 is still accepted and 0 is not.
        if (!value || !(*value > 0.0) || *value > 20.0)
            return std::unexpected(Json("set_webview_zoom: `value` must be a number above 0 and "
                                        "at most 20"));
        webkit_web_view_set_zoom_level(window->view, *value);
        return null_reply();
    });
    // The position is relative to the top-level window, not the screen. If a widget 30 logical
    // pixels high sits above the view, y is 60 at scale 2.
    table.add_sync("plugin:webview|webview_position", [](CommandCall& call) -> CommandOutcome {
        WebWindow* window = TRY(target_window(call, page_call(call)));
        GtkAllocation area{};
        gtk_widget_get_allocation(GTK_WIDGET(window->view), &area);
        int scale = scale_of(*window);
        return Reply(point(area.x * scale, area.y * scale));
    });
    // Measures the view alone, so it can be smaller than inner_size, which covers everything
    // packed into the window.
    table.add_sync("plugin:webview|webview_size", [](CommandCall& call) -> CommandOutcome {
        WebWindow* window = TRY(target_window(call, page_call(call)));
        GtkAllocation area{};
        gtk_widget_get_allocation(GTK_WIDGET(window->view), &area);
        int scale = scale_of(*window);
        return Reply(extent(area.width * scale, area.height * scale));
    });
}

} // namespace quillora

// The page's tray icons, shown through the desktop's StatusNotifier host (libayatana-
// appindicator). Where no host runs, every operation still succeeds and the icon keeps its
// state, which "get_by_id" answers.

#include "platform/fs/folders.hpp"
#include "platform/fs/known_folders.hpp"
#include "platform/fs/path_writes.hpp"
#include "shell/app_folders.hpp"
#include "shell/desktop/menu_model.hpp"
#include "shell/desktop/page_images.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

// An indicator that never falls back to an XEmbed status icon when no StatusNotifier host
// runs: the library's fallback reads past the icon theme's search path (a crash under Xvfb),
// and the icon keeps its state until a host appears.
extern "C" {
// GObject requires the parent's structure as the first member, which is what makes the casts
// between the two types valid.
struct QuilloraIndicator {
    AppIndicator parent;
};
struct QuilloraIndicatorClass {
    AppIndicatorClass parent_class;
};
// Generates quillora_indicator_get_type, used by create_tray, and expects the class_init and init
// functions under exactly these names.
G_DEFINE_TYPE(QuilloraIndicator, quillora_indicator, APP_INDICATOR_TYPE)
static GtkStatusIcon* quillora_indicator_no_fallback(AppIndicator*) {
    // Null tells the library that there is no status icon to manage.
    return nullptr;
}
// Has nothing to undo, since the fallback above makes no icon.
static void quillora_indicator_no_unfallback(AppIndicator*, GtkStatusIcon*) {}
static void quillora_indicator_class_init(QuilloraIndicatorClass* klass) {
    auto* indicator_class = reinterpret_cast<AppIndicatorClass*>(klass);
    // Replaces the two virtual functions for this subclass only; the library's own indicator class
    // is unchanged.
    indicator_class->fallback = quillora_indicator_no_fallback;
    indicator_class->unfallback = quillora_indicator_no_unfallback;
}
static void quillora_indicator_init(QuilloraIndicator*) {}
}

namespace quillora {

namespace {

// One tray icon, held in impl.resources. Erasing it there drops the map's reference, and the
// destructor then releases the indicator and deletes the icon file.
struct TrayResource final : PageResource {
    std::string id;
    // Stays null until create_tray has checked the options, which is why the destructor tests it.
    AppIndicator* indicator = nullptr;
    std::string title;
    std::string tooltip;
    bool visible = true;
    // The rid of an image resource, 0 for the default icon. `icon_file` below is the PNG written
    // from it and is empty when there is none.
    std::uint32_t icon = 0;
    std::filesystem::path icon_file;
    std::uint32_t menu = 0;
    std::filesystem::path temp_dir;
    bool icon_as_template = false;
    bool show_menu_on_left_click = true;
    // Counts the icon files written for this tray, so that each gets a new name.
    unsigned icon_version = 0;

    ~TrayResource() override {
        if (indicator)
            g_object_unref(indicator);
        remove_icon_file();
    }
    // A file that is already gone is no error here. The path is cleared in any case, so calling
    // this twice does nothing more.
    void remove_icon_file() {
        std::error_code error;
        if (!icon_file.empty())
            std::filesystem::remove(icon_file, error);
        icon_file.clear();
    }
    // What the page gets from "get_by_id". "icon" is the path of the written PNG and not the
    // image's rid; a missing icon or menu is given as null.
    Json state(std::uint32_t rid) const {
        return {{"rid", rid},
                {"id", id},
                {"title", title},
                {"tooltip", tooltip},
                {"visible", visible},
                {"icon", icon_file.empty() ? Json(nullptr) : Json(icon_file.string())},
                {"menu", menu ? Json(menu) : Json(nullptr)},
                {"tempDirPath", temp_dir.string()},
                {"iconAsTemplate", icon_as_template},
                {"showMenuOnLeftClick", show_menu_on_left_click}};
    }
};

// The application's cache keeps the icon files; names repeat from run to run, so they do not
// pile up.
std::filesystem::path default_temp_dir() {
    // Without a home folder there is no application cache, so the system's temporary folder takes
    // its place.
    auto home = home_folder();
    if (!home)
        return system_temp_folder() / "quillora-tray-icons";
    return application_folders(*home).cache / "tray-icons";
}

// The map holds resources of many kinds, so the cast picks out the trays. An unknown id gives rid
// 0 and a null pointer, and callers test the pointer.
std::pair<std::uint32_t, std::shared_ptr<TrayResource>> find_by_id(const DesktopApp::Impl& impl,
                                                                   const std::string& id) {
    for (const auto& [rid, resource] : impl.resources) {
        auto tray = std::dynamic_pointer_cast<TrayResource>(resource);
        if (tray && tray->id == id)
            return {rid, tray};
    }
    return {0, nullptr};
}

// Zero and negative numbers are turned away before the cast, which would make 4294967295 out of
// -1.
Result<std::shared_ptr<TrayResource>> find_tray(const DesktopApp::Impl& impl, std::int64_t rid) {
    auto tray = rid > 0 ? impl.resource<TrayResource>(static_cast<std::uint32_t>(rid)) : nullptr;
    if (!tray)
        return failure(fmt::format("tray icon not found: {}", rid));
    return tray;
}

// Writes the icon's pixels as a PNG in the tray's folder (a host reads icons from files) and
// points the indicator at it.
Status apply_icon(DesktopApp::Impl& impl, TrayResource& tray, std::uint32_t icon) {
    // The old file goes first, while its path is still known. If a later step fails, the tray is
    // left without a file and state() reports a null icon.
    tray.remove_icon_file();
    tray.icon = icon;
    // Rid 0 means no image of the page's: the indicator shows a stock icon from the theme, and no
    // file is written.
    if (!icon) {
        app_indicator_set_icon_full(tray.indicator, "application-x-executable", tray.title.c_str());
        return {};
    }
    auto image = TRY(find_image(impl, icon));
    TRY(create_folders(tray.temp_dir));
    // The id may hold characters that do not belong in a file name, so its hash is used. The
    // counter gives "…-1", then "…-2": an indicator given the name it already has would see no
    // change and the host could keep showing the old picture.
    std::string name =
        fmt::format("tray-icon-{}-{}", g_str_hash(tray.id.c_str()), ++tray.icon_version);
    std::filesystem::path file = tray.temp_dir / (name + ".png");
    GdkPixbuf* pixbuf = image->pixbuf();
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string reason = error ? error->message : "cannot write the icon";
        g_clear_error(&error);
        return failure("tray icon: " + reason);
    }
    tray.icon_file = file;
    // The folder is set before the name because the host looks the name up there. The name is
    // given without ".png", as icon themes expect.
    app_indicator_set_icon_theme_path(tray.indicator, tray.temp_dir.c_str());
    app_indicator_set_icon_full(tray.indicator, name.c_str(), tray.title.c_str());
    return {};
}

// Builds a new GtkMenu on each call, so it serves both for a changed choice of menu and for a
// changed model. The indicator takes over the floating menu and drops the one it had.
void apply_menu(DesktopApp::Impl& impl, TrayResource& tray) {
    GtkWidget* menu = tray.menu ? build_popup_menu(impl, tray.menu) : nullptr;
    // An indicator needs a menu to be shown by its host, so a tray without one gets an empty menu.
    if (!menu)
        menu = gtk_menu_new();
    app_indicator_set_menu(tray.indicator, GTK_MENU(menu));
}

// Accepts null, a rid or a pair: null gives 0, while 3 and [3, "Menu"] both give 3. The second
// part of a pair is not looked at; the kind is read from the resource, and a "Submenu" is refused.
Result<std::uint32_t> menu_rid(const DesktopApp::Impl& impl, const Json& value) {
    if (value.is_null())
        return 0;
    const Json& rid = value.is_array() && !value.empty() ? value[0] : value;
    if (!rid.is_number_unsigned())
        return failure("a tray menu is named by its rid or [rid, kind]");
    auto menu = impl.resource<MenuResource>(rid.get<std::uint32_t>());
    if (!menu || menu->kind != "Menu")
        return failure(fmt::format("menu not found: {}", rid.dump()));
    return rid.get<std::uint32_t>();
}

using TrayChange = std::function<Status(DesktopApp::Impl&, TrayResource&, CommandCall&)>;

// Wraps a change so that it is handed a tray that exists: a bad or unknown "rid" is answered with
// a failure before `change` runs. The shared pointer keeps the tray alive during the change.
void add_change(FacilityTable& table, const char* name, TrayChange change) {
    table.add_sync(name, [change = std::move(change)](CommandCall& call) -> CommandOutcome {
        DesktopApp::Impl& impl = page_call(call).impl;
        auto tray = TRY(find_tray(impl, TRY(call.int64("rid"))));
        return to_outcome(change(impl, *tray, call));
    });
}

// Reads and checks the options before anything is registered, so a bad option leaves neither a
// resource nor an indicator behind. Only then is the resource added, the indicator made, and the
// menu and icon applied.
CommandOutcome create_tray(CommandCall& call) {
    DesktopApp::Impl& impl = page_call(call).impl;
    std::optional<Json> given = TRY(call.optional_object("options"));
    Json options = given.value_or(Json::object());
    OptionReader reader(options, "tray icon");
    // A missing text counts as empty, so the code below needs to test for emptiness only.
    auto text_option = [&](const char* key) -> Result<std::string> {
        return TRY(reader.text(key)).value_or("");
    };
    auto tray = std::make_shared<TrayResource>();
    tray->id = TRY(text_option("id"));
    tray->title = TRY(text_option("title"));
    tray->tooltip = TRY(text_option("tooltip"));
    tray->temp_dir = default_temp_dir();
    if (std::string dir = TRY(text_option("tempDirPath")); !dir.empty())
        tray->temp_dir = TRY(call.app().file_scope().resolve(dir));
    tray->icon_as_template = TRY(reader.flag("iconAsTemplate", false));
    tray->show_menu_on_left_click = TRY(reader.flag("menuOnLeftClick", true));
    tray->menu = TRY(menu_rid(impl, options.value("menu", Json())));
    std::uint32_t icon = 0;
    if (auto found = options.find("icon"); found != options.end() && !found->is_null()) {
        if (!found->is_number_unsigned())
            return std::unexpected(Json("tray icon: the option `icon` must be an image rid"));
        // The result is dropped: this only checks that the image exists while failing is still
        // simple. apply_icon looks it up again.
        TRY(find_image(impl, found->get<std::int64_t>()));
        icon = found->get<std::uint32_t>();
    }
    // The commands that go by id act on one match, so a second tray with the same id could not be
    // reached that way.
    if (!tray->id.empty() && find_by_id(impl, tray->id).second)
        return std::unexpected(Json(fmt::format("a tray icon with id `{}` exists", tray->id)));

    std::uint32_t rid = impl.add_resource(tray);
    // The rid exists only after the resource is added, so the default id is filled in here: rid 7
    // gets the id "7".
    if (tray->id.empty())
        tray->id = std::to_string(rid);
    std::string indicator_id = "quillora-" + tray->id;
    // Made through g_object_new because the library's own constructor would create the plain type,
    // with the fallback that this subclass turns off.
    tray->indicator = APP_INDICATOR(
        g_object_new(quillora_indicator_get_type(), "id", indicator_id.c_str(), "category",
                     "ApplicationStatus", "icon-name", "application-x-executable", nullptr));
    app_indicator_set_title(tray->indicator, tray->title.c_str());
    // A new indicator starts passive, which hides it; this matches the tray's initial `visible`.
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    apply_menu(impl, *tray);
    if (auto applied = apply_icon(impl, *tray, icon); !applied) {
        // Takes the half-made tray out again. The local pointer is then the last reference, so the
        // indicator goes when this returns.
        impl.resources.erase(rid);
        return std::unexpected(Json(applied.error()));
    }
    // The page gets the id as well as the rid because the id may have been made here.
    return Reply(Json::array({rid, tray->id}));
}

} // namespace

// Rebuilds the menu of every tray, as the GTK menus are copies that do not follow the model by
// themselves.
void refresh_tray_menus(DesktopApp::Impl& impl) {
    for (const auto& [rid, resource] : impl.resources) {
        auto tray = std::dynamic_pointer_cast<TrayResource>(resource);
        if (!tray)
            continue;
        // A menu that no longer exists is forgotten, so state() reports null and apply_menu puts
        // an empty menu in its place.
        if (tray->menu && !impl.resource<MenuResource>(tray->menu))
            tray->menu = 0;
        apply_menu(impl, *tray);
    }
}

// Changes that name a tray by rid go through add_change. Creating a tray and the two commands that
// go by id do their own lookup.
void add_tray_facility(FacilityTable& table) {
    table.add_sync("plugin:tray|new", create_tray);
    table.add_sync("plugin:tray|get_by_id", [](CommandCall& call) -> CommandOutcome {
        // An unknown id is an ordinary answer here, null, while "remove_by_id" treats it as a
        // failure.
        auto [rid, tray] = find_by_id(page_call(call).impl, TRY(call.text("id")));
        return Reply(tray ? tray->state(rid) : Json(nullptr));
    });
    table.add_sync("plugin:tray|remove_by_id", [](CommandCall& call) -> CommandOutcome {
        DesktopApp::Impl& impl = page_call(call).impl;
        std::string id = TRY(call.text("id"));
        auto [rid, tray] = find_by_id(impl, id);
        if (!tray)
            return std::unexpected(Json(fmt::format("tray icon not found: {}", id)));
        // The local `tray` still holds a reference, so the destructor runs when the handler
        // returns and not inside the erase.
        impl.resources.erase(rid);
        return Reply(Json(nullptr));
    });
    add_change(table, "plugin:tray|set_icon",
               [](auto& impl, TrayResource& tray, CommandCall& call) -> Status {
                   Json icon = call.value_or_null("icon");
                   if (!icon.is_null() && !icon.is_number_unsigned())
                       return failure("set_icon: `icon` must be an image rid or null");
                   // Null becomes rid 0, which brings back the stock icon.
                   return apply_icon(impl, tray, icon.is_null() ? 0 : icon.get<std::uint32_t>());
               });
    add_change(table, "plugin:tray|set_menu",
               [](auto& impl, TrayResource& tray, CommandCall& call) -> Status {
                   // On a failure TRY returns before the assignment, so the tray keeps its earlier
                   // menu.
                   tray.menu = TRY(menu_rid(impl, call.value_or_null("menu")));
                   apply_menu(impl, tray);
                   return {};
               });
    // The StatusNotifier protocol carries no tooltip for an indicator; it is kept for the page.
    add_change(table, "plugin:tray|set_tooltip",
               [](auto&, TrayResource& tray, CommandCall& call) -> Status {
                   tray.tooltip = TRY(call.optional_text("tooltip")).value_or("");
                   return {};
               });
    add_change(table, "plugin:tray|set_title",
               [](auto&, TrayResource& tray, CommandCall& call) -> Status {
                   // A missing title clears it. The text is used twice: as the indicator's title
                   // and as the label shown beside the icon.
                   tray.title = TRY(call.optional_text("title")).value_or("");
                   app_indicator_set_title(tray.indicator, tray.title.c_str());
                   app_indicator_set_label(tray.indicator, tray.title.c_str(), nullptr);
                   return {};
               });
    add_change(table, "plugin:tray|set_visible",
               [](auto&, TrayResource& tray, CommandCall& call) -> Status {
                   // A passive indicator is hidden but keeps its icon and menu, so showing it
                   // again needs only the status.
                   tray.visible = TRY(call.boolean("visible"));
                   app_indicator_set_status(tray.indicator, tray.visible
                                                                ? APP_INDICATOR_STATUS_ACTIVE
                                                                : APP_INDICATOR_STATUS_PASSIVE);
                   return {};
               });
    add_change(table, "plugin:tray|set_temp_dir_path",
               [](auto& impl, TrayResource& tray, CommandCall& call) -> Status {
                   // No path means going back to the default folder.
                   std::optional<std::string> path = TRY(call.optional_text("path"));
                   tray.temp_dir =
                       path ? TRY(call.app().file_scope().resolve(*path)) : default_temp_dir();
                   // An icon in use is written again in the new folder. Its old file is still
                   // deleted from the old one, since `icon_file` holds the full path.
                   return tray.icon ? apply_icon(impl, tray, tray.icon) : Status{};
               });
    // Template icons are a macOS notion; the flag is kept for the page.
    add_change(table, "plugin:tray|set_icon_as_template",
               [](auto&, TrayResource& tray, CommandCall& call) -> Status {
                   tray.icon_as_template = TRY(call.boolean("asTemplate"));
                   return {};
               });
    // An indicator's host always opens the menu on a click; the flag is kept for the page.
    add_change(table, "plugin:tray|set_show_menu_on_left_click",
               [](auto&, TrayResource& tray, CommandCall& call) -> Status {
                   tray.show_menu_on_left_click = TRY(call.boolean("onLeft"));
                   return {};
               });
}

} // namespace quillora

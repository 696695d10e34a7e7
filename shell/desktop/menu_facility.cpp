// The page's menu facility: menus, submenus and their items (plain, check, icon and the
// standard ones such as Copy or Quit) built as a model, shown as a window's menu bar, as every
// window's menu, or as a popup (the GTK menus themselves: menu_widgets.cpp).

#include "shell/desktop/menu_model.hpp"
#include "shell/desktop/page_images.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillora {

namespace {

// The kinds create_item accepts, compared exactly, case included. Later checks compare `kind` with
// these same strings, so a renamed entry must be changed there too.
const char* const k_kinds[] = {"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};

// An item named by the page: a rid, or [rid, kind] as the menu calls answer them.
Result<std::uint32_t> item_rid(const Json& value) {
    // Unwraps the accepted forms first: 7, [7, "Check"] and {"rid": 7} all give 7. An empty array
    // stays as it is and then fails the number test.
    const Json* rid = &value;
    if (value.is_array() && !value.empty())
        rid = &value[0];
    else if (value.is_object() && value.contains("rid"))
        rid = &value["rid"];
    // The range is checked on the 64-bit value, before the cast, so a number above UINT32_MAX is
    // refused instead of wrapping round to another item's rid.
    if (!rid->is_number_unsigned() || rid->get<std::uint64_t>() == 0 ||
        rid->get<std::uint64_t>() > UINT32_MAX)
        return failure("a menu item is named by its rid or [rid, kind]");
    return static_cast<std::uint32_t>(rid->get<std::uint64_t>());
}

// Covers menus, submenus and plain items alike, since all are MenuResource. Callers that need
// something able to hold items use find_container.
Result<std::shared_ptr<MenuResource>> find_menu(const DesktopApp::Impl& impl, std::int64_t rid) {
    auto menu = rid > 0 ? impl.resource<MenuResource>(static_cast<std::uint32_t>(rid)) : nullptr;
    if (!menu)
        return failure(fmt::format("menu item not found: {}", rid));
    return menu;
}

Result<std::shared_ptr<MenuResource>> find_container(const DesktopApp::Impl& impl,
                                                     std::int64_t rid) {
    auto menu = TRY(find_menu(impl, rid));
    if (!menu->holds_items())
        return failure(fmt::format("menu item {} is not a menu or submenu", rid));
    return menu;
}

// Searches depth first from `container` down for `wanted`, and counts an item as containing
// itself. If submenu 5 holds submenu 8, contains(5, 8) and contains(5, 5) are true while
// contains(8, 5) is false. Rids whose resource is gone count as empty, and the depth bound ends
// the recursion on very deep nesting.
bool contains(const DesktopApp::Impl& impl, std::uint32_t container, std::uint32_t wanted,
              int depth = 0) {
    if (container == wanted)
        return true;
    auto menu = impl.resource<MenuResource>(container);
    if (!menu || depth > 32)
        return false;
    return std::any_of(menu->items.begin(), menu->items.end(), [&](std::uint32_t child) {
        return contains(impl, child, wanted, depth + 1);
    });
}

// The children to add to `menu`: existing items that are not top-level menus and do not hold
// `menu` itself.
Result<std::vector<std::uint32_t>> items_to_add(const DesktopApp::Impl& impl, std::uint32_t menu,
                                                const Json& items) {
    // Only checks and collects: nothing in the model changes here, so one bad entry rejects the
    // whole list and leaves the menu as it was. The order of the entries is kept.
    if (!items.is_array())
        return failure("`items` must be a list of menu items");
    std::vector<std::uint32_t> rids;
    for (const Json& entry : items) {
        std::uint32_t rid = TRY(item_rid(entry));
        auto item = TRY(find_menu(impl, rid));
        if (item->kind == "Menu")
            return failure("a menu cannot be an item of another menu; use a submenu");
        // Asks whether the new child already holds the menu it is to join. With submenu 5 holding
        // 8, adding 5 to 8 is refused, as is adding 8 to itself; either would make a loop that
        // tree walks such as find_by_id would follow.
        if (contains(impl, rid, menu))
            return failure("a menu cannot contain itself");
        rids.push_back(rid);
    }
    return rids;
}

// The [rid, kind] pair that item_rid reads back, so a page can pass an answer on as an item.
Json item_reference(std::uint32_t rid, const MenuResource& item) {
    return Json::array({rid, item.kind});
}

// Reads the options of a new item; `options.items` may name existing items.
Result<Json> create_item(DesktopApp::Impl& impl, const std::string& kind, const Json& options) {
    // Every check up to add_resource fails before anything is registered, so a refused item leaves
    // nothing behind. Only the `items` step, which needs the new rid, has to undo the
    // registration.
    if (std::find(std::begin(k_kinds), std::end(k_kinds), kind) == std::end(k_kinds))
        return failure(fmt::format("unknown menu item kind `{}`", kind));
    auto item = std::make_shared<MenuResource>();
    item->kind = kind;
    OptionReader reader(options, "menu item");
    std::optional<std::string> id = TRY(reader.text("id"));
    item->text = TRY(reader.text("text")).value_or("");
    item->enabled = TRY(reader.flag("enabled", true));
    item->checked = TRY(reader.flag("checked", false));
    item->accelerator = TRY(reader.text("accelerator"));
    // Parsed only to reject a bad accelerator now; the item keeps the text as the page gave it.
    if (item->accelerator)
        TRY(parse_accelerator(*item->accelerator));
    if (kind == "Predefined") {
        // `item` names the standard item. Its own label is used only when the page gave no text or
        // an empty one, so a page can supply its own wording.
        std::optional<std::string> standard = TRY(reader.text("item"));
        const StandardItem* known = standard ? standard_item(*standard) : nullptr;
        if (!known)
            return failure(fmt::format("unknown standard menu item `{}`", standard.value_or("")));
        item->predefined = known->name;
        if (item->text.empty())
            item->text = known->label;
    }
    // An explicit null counts as no icon. The item stores the image's rid, not the image, and
    // find_image makes sure that the rid names an image at this moment.
    if (auto icon = options.find("icon"); icon != options.end() && !icon->is_null()) {
        if (!icon->is_number_unsigned())
            return failure("the option `icon` must be an image rid");
        item->icon =
            TRY(find_image(impl, icon->get<std::int64_t>())) ? icon->get<std::uint32_t>() : 0;
    }
    // The item is registered without children first, because its rid serves two later steps: it is
    // the default id, so an item with rid 12 and no `id` gets "12", and items_to_add needs it to
    // refuse a menu that would contain itself.
    std::uint32_t rid = impl.add_resource(item);
    item->id = id.value_or(std::to_string(rid));
    if (auto items = options.find("items"); items != options.end() && !items->is_null()) {
        auto children =
            item->holds_items()
                ? items_to_add(impl, rid, *items)
                : Result<std::vector<std::uint32_t>>(failure("only a menu or submenu holds items"));
        if (!children) {
            // Takes the half-built item out again, so the failed call leaves no resource that the
            // page was never told about.
            impl.resources.erase(rid);
            return failure(children.error());
        }
        item->items = std::move(*children);
    }
    return Json::array({rid, item->id});
}

// The default menu of a desktop application: File, Edit and Window with their standard items.
Json create_default_menu(DesktopApp::Impl& impl) {
    // The result is dereferenced without a check, so each name listed below must be one that
    // standard_item knows. at(0) takes the rid out of the [rid, id] answer.
    auto standard = [&](const char* name) {
        return create_item(impl, "Predefined", Json{{"item", name}})->at(0);
    };
    auto submenu = [&](const char* text, std::initializer_list<const char*> names) {
        Json items = Json::array();
        for (const char* name : names)
            items.push_back(standard(name));
        return create_item(impl, "Submenu", Json{{"text", text}, {"items", items}})->at(0);
    };
    // Built from the leaves up, since `items` can only name items that already exist: the standard
    // items first, then the submenus that hold them, then the menu around those. Each call makes a
    // fresh set of items.
    Json menus = Json::array(
        {submenu("_File", {"CloseWindow", "Separator", "Quit"}),
         submenu("_Edit", {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"}),
         submenu("_Window", {"Minimize", "Maximize", "Fullscreen"})});
    return *create_item(impl, "Menu", Json{{"items", menus}});
}

using ItemQuery = std::function<Json(const MenuResource&)>;
using ItemChange = std::function<Status(DesktopApp::Impl&, MenuResource&, CommandCall&)>;

// Registers a read-only call on the item named by `rid`. The query is moved into the handler
// because the handler outlives this function.
void add_query(FacilityTable& table, const char* name, ItemQuery query) {
    table.add_sync(name, [query = std::move(query)](CommandCall& call) -> CommandOutcome {
        auto item = TRY(find_menu(page_call(call).impl, TRY(call.int64("rid"))));
        return Reply(query(*item));
    });
}

// Registers a call that alters the item named by `rid` and then refreshes the attached menus, so
// the changes themselves need not do so. A failed change returns before the refresh, which is why
// a change has to do its checks before it touches the item.
void add_change(FacilityTable& table, const char* name, ItemChange change) {
    table.add_sync(name, [change = std::move(change)](CommandCall& call) -> CommandOutcome {
        DesktopApp::Impl& impl = page_call(call).impl;
        auto item = TRY(find_menu(impl, TRY(call.int64("rid"))));
        TRY(change(impl, *item, call));
        refresh_attached_menus(impl);
        return Reply(Json(nullptr));
    });
}

// Shared by append, prepend and insert. `rid` must be the rid of `menu`, since the containment
// check works on rids. No position means the end.
Status insert_items(DesktopApp::Impl& impl, MenuResource& menu, std::uint32_t rid,
                    CommandCall& call, std::optional<std::size_t> position) {
    if (!menu.holds_items())
        return failure(fmt::format("menu item {} is not a menu or submenu", rid));
    Json items = TRY(call.value("items"));
    // A lone item need not come in a list: 7 is treated as [7].
    if (!items.is_array())
        items = Json::array({items});
    std::vector<std::uint32_t> rids = TRY(items_to_add(impl, rid, items));
    // A position past the end is brought back to the end: in a menu of 3 items, 9 becomes 3 and
    // appends. Several new items go in as one block, in the order given.
    std::size_t at = std::min(position.value_or(menu.items.size()), menu.items.size());
    menu.items.insert(menu.items.begin() + static_cast<std::ptrdiff_t>(at), rids.begin(),
                      rids.end());
    return {};
}

// Looks through the items below `menu`, not at `menu` itself. Each child is compared before its
// own children and before its later siblings, so when an id occurs twice the first in that order
// wins. Rids whose resource is gone are passed over.
std::optional<std::uint32_t> find_by_id(const DesktopApp::Impl& impl, const MenuResource& menu,
                                        const std::string& id, int depth = 0) {
    for (std::uint32_t child : menu.items) {
        auto item = impl.resource<MenuResource>(child);
        if (!item || depth > 32)
            continue;
        if (item->id == id)
            return child;
        if (item->holds_items())
            if (auto found = find_by_id(impl, *item, id, depth + 1))
                return found;
    }
    return std::nullopt;
}

} // namespace

void add_menu_facility(FacilityTable& table) {
    table.add_sync("plugin:menu|new", [](CommandCall& call) -> CommandOutcome {
        std::string kind = TRY(call.text("kind"));
        std::optional<Json> options = TRY(call.optional_object("options"));
        // Options that are left out act as an empty object, so every option takes its default. The
        // answer is [rid, id], unlike the [rid, kind] of `get` and `remove_at`.
        return to_outcome(
            create_item(page_call(call).impl, kind, options.value_or(Json::object())));
    });
    table.add_sync("plugin:menu|create_default", [](CommandCall& call) -> CommandOutcome {
        return Reply(create_default_menu(page_call(call).impl));
    });
    add_change(table, "plugin:menu|append",
               [](auto& impl, MenuResource& menu, CommandCall& call) -> Status {
                   return insert_items(impl, menu, TRY(call.int64("rid")), call, std::nullopt);
               });
    add_change(table, "plugin:menu|prepend",
               [](auto& impl, MenuResource& menu, CommandCall& call) -> Status {
                   return insert_items(impl, menu, TRY(call.int64("rid")), call, 0);
               });
    add_change(table, "plugin:menu|insert",
               [](auto& impl, MenuResource& menu, CommandCall& call) -> Status {
                   std::int64_t position = TRY(call.int64("position"));
                   // Must come before the cast to size_t, which would turn -1 into a huge position
                   // that insert_items would take for the end.
                   if (position < 0)
                       return failure("`position` must not be negative");
                   return insert_items(impl, menu, TRY(call.int64("rid")), call,
                                       static_cast<std::size_t>(position));
               });
    add_change(table, "plugin:menu|remove",
               [](auto&, MenuResource& menu, CommandCall& call) -> Status {
                   std::uint32_t rid = TRY(item_rid(TRY(call.value("item"))));
                   // Takes out the first occurrence only, as the same item may be listed more than
                   // once. Just the entry goes: the item stays registered and can be added again.
                   auto found = std::find(menu.items.begin(), menu.items.end(), rid);
                   if (found == menu.items.end())
                       return failure(fmt::format("menu item {} is not in this menu", rid));
                   menu.items.erase(found);
                   return {};
               });
    // Does not go through add_change, because it answers with the removed item and not with null;
    // it therefore has to refresh the attached menus itself.
    table.add_sync("plugin:menu|remove_at", [](CommandCall& call) -> CommandOutcome {
        DesktopApp::Impl& impl = page_call(call).impl;
        auto menu = TRY(find_container(impl, TRY(call.int64("rid"))));
        std::int64_t position = TRY(call.int64("position"));
        // A position outside the menu is no error: it answers null and changes nothing. The test
        // for a negative value comes first, so the cast sees only values from 0 up.
        if (position < 0 || static_cast<std::size_t>(position) >= menu->items.size())
            return Reply(Json(nullptr));
        std::uint32_t removed = menu->items[static_cast<std::size_t>(position)];
        menu->items.erase(menu->items.begin() + position);
        refresh_attached_menus(impl);
        auto item = impl.resource<MenuResource>(removed);
        return Reply(item ? item_reference(removed, *item) : Json(nullptr));
    });
    table.add_sync("plugin:menu|items", [](CommandCall& call) -> CommandOutcome {
        DesktopApp::Impl& impl = page_call(call).impl;
        auto menu = TRY(find_container(impl, TRY(call.int64("rid"))));
        Json items = Json::array();
        // Rids whose resource is gone are left out, so the answer can be shorter than the stored
        // list.
        for (std::uint32_t child : menu->items) {
            if (auto item = impl.resource<MenuResource>(child))
                items.push_back(
                    {{"rid", child}, {"kind", item->kind}, {"id", item->id}, {"text", item->text}});
        }
        return Reply(items);
    });
    table.add_sync("plugin:menu|get", [](CommandCall& call) -> CommandOutcome {
        DesktopApp::Impl& impl = page_call(call).impl;
        auto menu = TRY(find_container(impl, TRY(call.int64("rid"))));
        std::string id = TRY(call.text("id"));
        auto found = find_by_id(impl, *menu, id);
        if (!found)
            return Reply(Json(nullptr));
        // The dereference relies on find_by_id, which returns only a child whose resource it has
        // just looked up.
        return Reply(item_reference(*found, *impl.resource<MenuResource>(*found)));
    });
    table.add_sync("plugin:menu|popup", [](CommandCall& call) -> CommandOutcome {
        PageCall page = page_call(call);
        std::int64_t rid = TRY(call.int64("rid"));
        // Called for its check alone: a plain item or an unknown rid is refused before a window is
        // looked up or a widget built.
        TRY(find_container(page.impl, rid));
        WebWindow* window = TRY(target_window(call, page));
        std::optional<Json> at = TRY(call.optional_object("at"));
        // GTK gives a widget its GdkWindow only once it is realized, and the popup is placed
        // relative to that window, so both conditions must hold.
        GdkWindow* native = gtk_widget_get_window(window->window);
        if (!native || !gtk_widget_get_visible(window->window))
            return std::unexpected(Json("popup: the window is not shown"));
        GtkWidget* menu = build_popup_menu(page.impl, static_cast<std::uint32_t>(rid));
        // A new GTK widget starts with a floating reference. Sinking it makes this code an owner
        // of the menu until the idle callback below releases it.
        g_object_ref_sink(menu);
        // The menu is destroyed from an idle callback, not in the handler itself: GTK emits
        // "deactivate" before it activates the chosen item, so destroying the menu at once would
        // take that item away before its action ran.
        g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                             g_idle_add_full(
                                 G_PRIORITY_DEFAULT_IDLE,
                                 +[](gpointer data) -> gboolean {
                                     gtk_widget_destroy(GTK_WIDGET(data));
                                     g_object_unref(data);
                                     return G_SOURCE_REMOVE;
                                 },
                                 shell, nullptr);
                         }),
                         nullptr);
        // A rectangle of one pixel stands for the point, in the window's coordinates, where the
        // menu's top left corner goes. A coordinate missing from `at` is 0, so {"x": 40} opens at
        // 40, 0. Without `at` the pointer's position is used, or 0, 0 when there is no seat or
        // pointer.
        GdkRectangle point{0, 0, 1, 1};
        if (at) {
            point.x = at->value("x", 0);
            point.y = at->value("y", 0);
        } else {
            GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(native));
            if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
                gdk_window_get_device_position(native, pointer, &point.x, &point.y, nullptr);
        }
        gtk_menu_popup_at_rect(GTK_MENU(menu), native, &point, GDK_GRAVITY_NORTH_WEST,
                               GDK_GRAVITY_NORTH_WEST, nullptr);
        return Reply(Json(nullptr));
    });
    table.add_sync("plugin:menu|set_as_app_menu", [](CommandCall& call) -> CommandOutcome {
        DesktopApp::Impl& impl = page_call(call).impl;
        std::int64_t rid = TRY(call.int64("rid"));
        auto menu = TRY(find_container(impl, rid));
        // find_container lets submenus through as well, so the kind is checked on its own. Only
        // the rid is stored, and the refresh then brings the shown menus in line with it.
        if (menu->kind != "Menu")
            return std::unexpected(Json("set_as_app_menu: only a menu can be the application's"));
        impl.app_menu_rid = static_cast<std::uint32_t>(rid);
        refresh_attached_menus(impl);
        return Reply(Json(nullptr));
    });
    table.add_sync("plugin:menu|set_as_window_menu", [](CommandCall& call) -> CommandOutcome {
        PageCall page = page_call(call);
        std::int64_t rid = TRY(call.int64("rid"));
        auto menu = TRY(find_container(page.impl, rid));
        if (menu->kind != "Menu")
            return std::unexpected(Json("set_as_window_menu: only a menu can be a window's"));
        // The window is resolved after the menu has passed its checks and before anything is
        // stored, so a failure in either leaves the window's menu as it was.
        WebWindow* window = TRY(target_window(call, page));
        window->menu_rid = static_cast<std::uint32_t>(rid);
        refresh_attached_menus(page.impl);
        return Reply(Json(nullptr));
    });
    add_query(table, "plugin:menu|text", [](const MenuResource& item) { return Json(item.text); });
    add_query(table, "plugin:menu|is_enabled",
              [](const MenuResource& item) { return Json(item.enabled); });
    add_query(table, "plugin:menu|is_checked",
              [](const MenuResource& item) { return Json(item.checked); });
    add_change(table, "plugin:menu|set_text",
               [](auto&, MenuResource& item, CommandCall& call) -> Status {
                   item.text = TRY(call.text("text"));
                   return {};
               });
    add_change(table, "plugin:menu|set_enabled",
               [](auto&, MenuResource& item, CommandCall& call) -> Status {
                   item.enabled = TRY(call.boolean("enabled"));
                   return {};
               });
    add_change(table, "plugin:menu|set_checked",
               [](auto&, MenuResource& item, CommandCall& call) -> Status {
                   // The limit to check items applies to setting only; `is_checked` answers for
                   // every kind, with false unless `checked` was given at creation.
                   if (item.kind != "Check")
                       return failure("set_checked: only a check item has a check mark");
                   item.checked = TRY(call.boolean("checked"));
                   return {};
               });
    add_change(table, "plugin:menu|set_accelerator",
               [](auto&, MenuResource& item, CommandCall& call) -> Status {
                   std::optional<std::string> accelerator = TRY(call.optional_text("accelerator"));
                   // Parsed before it is stored, so a bad accelerator leaves the old one in place.
                   // When none is given, the item loses its accelerator.
                   if (accelerator)
                       TRY(parse_accelerator(*accelerator));
                   item.accelerator = accelerator;
                   return {};
               });
    add_change(table, "plugin:menu|set_icon",
               [](auto& impl, MenuResource& item, CommandCall& call) -> Status {
                   if (item.kind != "Icon")
                       return failure("set_icon: only an icon item has an icon");
                   Json icon = call.value_or_null("icon");
                   // Null takes the icon away. 0 can stand for no icon because find_image never
                   // accepts it as a rid.
                   if (icon.is_null()) {
                       item.icon = 0;
                       return {};
                   }
                   if (!icon.is_number_unsigned())
                       return failure("set_icon: `icon` must be an image rid or null");
                   // Called for its check alone: the rid must name an existing image before it
                   // replaces the old icon.
                   TRY(find_image(impl, icon.get<std::int64_t>()));
                   item.icon = icon.get<std::uint32_t>();
                   return {};
               });
}

} // namespace quillora

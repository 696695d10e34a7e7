#pragma once

// The menus the page builds: a model of items held as resources, from which GTK menus are
// built wherever a menu is shown (a window's menu bar, a popup, a tray icon). Changing an item
// rebuilds the menus that are shown.

#include "shell/desktop/desktop_impl.hpp"

namespace quillora {

struct MenuResource final : PageResource {
    std::string kind; // "Menu", "Submenu", "MenuItem", "Check", "Icon" or "Predefined"
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<std::string> accelerator;
    std::uint32_t icon = 0;           // an image resource, 0 for none
    std::string predefined;           // the standard item of a "Predefined" one
    std::vector<std::uint32_t> items; // the children of a "Menu" or "Submenu"

    bool holds_items() const { return kind == "Menu" || kind == "Submenu"; }
};

// A standard item ("Copy", "Quit", ...): its name and the label it shows unless given one.
struct StandardItem {
    const char* name;
    const char* label;
};

// The standard item called `name`, or null when there is none.
const StandardItem* standard_item(std::string_view name);

// "CmdOrCtrl+Shift+S" as a GTK key and modifiers; "invalid accelerator `<text>`" for a text that
// names no key or an unknown modifier.
[[nodiscard]] Result<std::pair<guint, GdkModifierType>> parse_accelerator(const std::string& text);

// A GtkMenu holding the items of the menu resource `rid` (floating; the caller sinks or attaches
// it), or null when there is no such menu.
GtkWidget* build_popup_menu(DesktopApp::Impl& impl, std::uint32_t rid);

// Rebuilds the menus of the tray icons (the tray facility's part of refresh_attached_menus).
void refresh_tray_menus(DesktopApp::Impl& impl);

} // namespace quillora

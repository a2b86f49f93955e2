/*
 * Builds a fresh MenuBar submenu by submenu, copying over the entries to keep and leaving the
 * caller's menu untouched.
 */
#include "platform/linux/menu_model.hpp"

namespace orvik::platform::gtk {

MenuBar desktop_menu(const MenuBar& menu) {
    MenuBar out;
    for (const auto& sub : menu.submenus) {
        Submenu shown = sub;
        shown.items.clear();
        for (const auto& item : sub.items) {
            if (item.role == MenuRole::Services || item.role == MenuRole::HideOthers) continue;
            bool separator = item.role == MenuRole::Separator;
            // Compares with the last kept entry, not the last source entry: item, Separator,
            // Services, Separator, item yields one separator.
            if (separator && (shown.items.empty() || shown.items.back().role == MenuRole::Separator)) continue;
            shown.items.push_back(item);
        }
        if (!shown.items.empty() && shown.items.back().role == MenuRole::Separator) shown.items.pop_back();
        if (shown.items.empty()) continue;
        out.submenus.push_back(std::move(shown));
    }
    return out;
}

}  // namespace orvik::platform::gtk

// The application menu as the Linux desktop shows it.
#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/handlers.hpp"
#include "platform/linux/menu_model.hpp"

using orvik::platform::MenuBar;
using orvik::platform::MenuItem;
using orvik::platform::MenuRole;
using orvik::platform::gtk::desktop_menu;

namespace {

// Keeps order and repeats, so a doubled or stray separator shows up when the result is compared
// with a whole list.
std::vector<MenuRole> roles(const std::vector<MenuItem>& items) {
    std::vector<MenuRole> out;
    for (const auto& i : items) out.push_back(i.role);
    return out;
}

}  // namespace

TEST(DesktopMenu, TheAppMenuWithoutServicesHideOthersAndTheEmptyHelp) {
    MenuBar bar = desktop_menu(orvik::app::app_menu(orvik::app::build_app_context({})));
    std::vector<std::string> titles;
    for (const auto& s : bar.submenus) titles.push_back(s.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Orvik", "File", "Edit", "View", "Window"}));
    // The full list is compared, so a dropped item that left its separator behind would fail here.
    EXPECT_EQ(roles(bar.submenus[0].items), (std::vector<MenuRole>{MenuRole::About, MenuRole::Custom, MenuRole::Separator,
                                                                   MenuRole::Hide, MenuRole::Separator, MenuRole::Quit}));
    // The role Custom does not say which item it is, so the title is checked as well.
    EXPECT_EQ(bar.submenus[0].items[1].title, "Check for Updates\u2026");
    EXPECT_TRUE(bar.submenus[4].window_menu);
}

TEST(DesktopMenu, SeparatorsNeverLeadTrailOrDouble) {
    auto item = [](MenuRole r) {
        MenuItem m;
        m.role = r;
        return m;
    };
    const MenuRole S = MenuRole::Separator;
    MenuBar in;
    // Without Services and HideOthers this reads S S Copy S S Paste S. The leading and trailing
    // separators go and the middle pair becomes one, which gives Copy S Paste.
    in.submenus.push_back({"a", "A", {item(S), item(MenuRole::Services), item(S), item(MenuRole::Copy), item(S),
                                      item(MenuRole::HideOthers), item(S), item(MenuRole::Paste), item(S)}});
    // Only separators remain here once Services is dropped, so the whole submenu must go, just
    // like "c", which has no items from the start.
    in.submenus.push_back({"b", "B", {item(S), item(MenuRole::Services), item(S)}});
    in.submenus.push_back({"c", "C", {}});
    MenuBar out = desktop_menu(in);
    ASSERT_EQ(out.submenus.size(), 1u);
    EXPECT_EQ(roles(out.submenus[0].items), (std::vector<MenuRole>{MenuRole::Copy, S, MenuRole::Paste}));
}

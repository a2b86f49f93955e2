#pragma once
// The application menu as this desktop shows it. Services and Hide Others have no meaning here
// and are left out; separators never lead, trail or double; a submenu left without entries
// (Help: the platform has no help book to fill it) is left out rather than opening an empty panel.
#include "platform/desktop.hpp"

namespace orvik::platform::gtk {

MenuBar desktop_menu(const MenuBar& menu);

}  // namespace orvik::platform::gtk

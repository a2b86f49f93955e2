#pragma once
// The desktop on GTK 3 and WebKitGTK 4.1: the main window with its webview, the page's scheme
// and script messages, the menu bar and the main loop.
#include <memory>

#include "platform/desktop.hpp"

namespace orvik::platform::gtk {

std::unique_ptr<Desktop> make_desktop();

}  // namespace orvik::platform::gtk

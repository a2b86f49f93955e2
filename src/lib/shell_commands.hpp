#pragma once
#include "lib/dispatch.hpp"

namespace orvik {
// register_global_hotkey
void register_shell_commands(Dispatcher& d);
}

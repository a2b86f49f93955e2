#pragma once
#include "lib/dispatch.hpp"

namespace orvik {

// Binds the auth_ commands.
void register_auth_commands(Dispatcher& d);

}  // namespace orvik

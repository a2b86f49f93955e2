#pragma once
#include "lib/dispatch.hpp"

namespace orvik {

// Binds the auth_ commands.
void register_auth_commands(Dispatcher& d);
// The directory sign-in, enrolment and unlock commands (window_commands.cpp).
void register_directory_enrolment_unlock(Dispatcher& d);

}  // namespace orvik

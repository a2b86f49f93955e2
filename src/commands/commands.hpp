#pragma once
// The command layer as the app and orvik-dispatch both build it: the shared state every
// command reaches, and the bodies bound into the dispatcher. One place, so the tool cannot
// drift from the app.
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "lib/dispatch.hpp"
#include "runtime/state.hpp"

namespace orvik {

// Registers, in this order: the sign-in state (reads ORVIK_AUTH_MODE and "session.json"),
// the stream registry, the access tokens box requests use (the sign-in state's fresh token), and
// the box store's pairing hooks, whose sign-out is the local one.
void install_app_state(runtime::StateRegistry& state);

// Binds every command whose body exists. Each module adds its own register_* function here.
void register_all_commands(Dispatcher& d);

// Saves a file the page offered for download into the Downloads folder as a saved upload is
// saved (its own name, the first free one, never replacing an entry or writing through a
// link); the path written.
Result<std::string> save_page_download(const std::string& suggested_name, std::string_view bytes);

}  // namespace orvik

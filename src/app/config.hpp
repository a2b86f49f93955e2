#pragma once
// The generated application configuration: identity, the main window, the page's grant and
// the update settings. Fixed at build time.
#include "shell/app.hpp"

namespace orvik::app {

// The grant of window "main": shell and plug-in commands the page may call.
shell::Grant page_grant();

// The configuration with the given asset table.
shell::AppContext build_app_context(shell::AssetTable assets);

}  // namespace orvik::app

#pragma once
// The setup hook, the application menu and the handlers of menu items and the global shortcut.
// All of them run on the main thread.
#include <expected>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace orvik::app {

std::expected<void, std::string> setup_app(shell::AppHandle& app);
shell::MenuBar app_menu(const shell::AppContext& ctx);
void handle_new_chat_shortcut(shell::AppHandle& app, const shell::Shortcut& shortcut, shell::ShortcutEvent event);
void handle_menu_event(shell::AppHandle& app, std::string_view id);

}  // namespace orvik::app

// The setup hook, the application menu and the handlers of the menu and the global shortcut.
#include "app/handlers.hpp"

namespace orvik::app {

using shell::AppHandle;

// Brings the main window forward and then tells the page to open a new chat. The results of the
// window calls are dropped, so the page is told even when, say, focusing fails.
void handle_new_chat_shortcut(AppHandle& app, const shell::Shortcut&, shell::ShortcutEvent event) {
    // Pressing and releasing are separate events; without this line one keystroke would ask for
    // two new chats.
    if (event.state == shell::ShortcutState::Released) return;
    shell::Window* main = app.get_webview_window("main");
    if (!main) return;
    (void)main->set_focus();
    (void)main->unminimize();
    (void)main->show();
    (void)main->emit("new-chat", nullptr);
}

// Ids other than the update item's are ignored. The check is not made here: the page gets an event
// and takes it from there.
void handle_menu_event(AppHandle& app, std::string_view id) {
    if (id != "check-for-updates") return;
    if (shell::Window* main = app.get_webview_window("main")) (void)main->emit("check-for-updates", nullptr);
}

shell::MenuBar app_menu(const shell::AppContext& ctx) {
    using shell::MenuItem;
    using shell::MenuRole;
    // A configuration without a product name still gives readable titles such as "About Orvik".
    const std::string product = ctx.config.product_name.value_or("Orvik");
    const std::string version = ctx.config.version.to_string();
    MenuItem about{MenuRole::About, "", "About " + product, true,
                   shell::AboutMetadata{product, version, ctx.config.copyright, true}};
    // The one item here with an id of its own; handle_menu_event compares against the same text,
    // so both must change together.
    MenuItem updates{MenuRole::Custom, "check-for-updates", "Check for Updates\u2026", true, std::nullopt};
    auto sep = [] {
        MenuItem m;
        m.role = MenuRole::Separator;
        return m;
    };
    // Most calls pass the role alone; Hide and Quit pass a title because theirs contains the
    // product name.
    auto std_item = [](MenuRole r, std::string title = "") {
        MenuItem m;
        m.role = r;
        m.title = std::move(title);
        return m;
    };

    shell::MenuBar bar;
    bar.submenus.push_back({"app", product,
                            {about, updates, sep(), std_item(MenuRole::Services), sep(),
                             std_item(MenuRole::Hide, "Hide " + product), std_item(MenuRole::HideOthers), sep(),
                             std_item(MenuRole::Quit, "Quit " + product)}});
    bar.submenus.push_back({"file", "File", {std_item(MenuRole::CloseWindow)}});
    bar.submenus.push_back({"edit", "Edit",
                            {std_item(MenuRole::Undo), std_item(MenuRole::Redo), sep(), std_item(MenuRole::Cut),
                             std_item(MenuRole::Copy), std_item(MenuRole::Paste), std_item(MenuRole::SelectAll)}});
    bar.submenus.push_back({"view", "View", {std_item(MenuRole::FullScreen)}});
    shell::Submenu window{"__window_menu", "Window",
                          {std_item(MenuRole::Minimize), std_item(MenuRole::Maximize), sep(),
                           std_item(MenuRole::CloseWindow)}};
    // The flag is set before push_back, which stores a copy; setting it afterwards would not reach
    // the menu bar. The Help menu below follows the same order.
    window.window_menu = true;
    bar.submenus.push_back(window);
    // Has no items of its own and is told apart by its flag.
    shell::Submenu help{"__help_menu", "Help", {}};
    help.help_menu = true;
    bar.submenus.push_back(help);
    return bar;
}

std::expected<void, std::string> setup_app(AppHandle& app) {
    (void)app.platform().register_new_chat_shortcut();  // another program may hold it: run without
    // Unlike a refused shortcut, a menu that cannot be set is reported to the caller as setup's
    // error.
    return app.set_menu(app_menu(app.context()));
}

}  // namespace orvik::app

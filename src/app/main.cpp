// The process entry: crypto provider, the shell with its plug-ins, handlers, shared state and
// dispatcher, the configuration built on its own thread, then the event loop.
#include <openssl/provider.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/config.hpp"
#include "auth/state.hpp"
#include "lib/dispatch.hpp"
#include "shell/app.hpp"
#include "shell/stream_registry.hpp"

namespace orvik::app {

using shell::AppHandle;

void handle_new_chat_shortcut(AppHandle& app, const shell::Shortcut&, shell::ShortcutEvent event) {
    if (event.state == shell::ShortcutState::Released) return;
    shell::Window* main = app.get_webview_window("main");
    if (!main) return;
    (void)main->set_focus();
    (void)main->unminimize();
    (void)main->show();
    (void)main->emit("new-chat", nullptr);
}

void handle_menu_event(AppHandle& app, std::string_view id) {
    if (id != "check-for-updates") return;
    if (shell::Window* main = app.get_webview_window("main")) (void)main->emit("check-for-updates", nullptr);
}

shell::MenuBar app_menu(const shell::AppContext& ctx) {
    using shell::MenuItem;
    using shell::MenuRole;
    const std::string product = ctx.config.product_name.value_or("Orvik");
    const std::string version = ctx.config.version.to_string();
    MenuItem about{MenuRole::About, "", "About " + product, true,
                   shell::AboutMetadata{product, version, ctx.config.copyright, true}};
    MenuItem updates{MenuRole::Custom, "check-for-updates", "Check for Updates\u2026", true, std::nullopt};
    auto sep = [] {
        MenuItem m;
        m.role = MenuRole::Separator;
        return m;
    };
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
    window.window_menu = true;
    bar.submenus.push_back(window);
    shell::Submenu help{"__help_menu", "Help", {}};
    help.help_menu = true;
    bar.submenus.push_back(help);
    return bar;
}

std::expected<void, std::string> setup_app(AppHandle& app) {
    (void)app.platform().register_new_chat_shortcut();  // another program may hold it: run without
    return app.set_menu(app_menu(app.context()));
}

namespace {

struct ContextJob {
    shell::AssetTable assets;
    std::optional<shell::AppContext> result;
};

void* build_context_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->result = build_app_context(job->assets);
    } catch (...) {
        job->result.reset();
    }
    return nullptr;
}

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
shell::AppContext context_on_big_stack(shell::AssetTable assets) {
    ContextJob job{assets, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::abort();
    }
    pthread_setname_np(thread, "app-context");
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "generated application context panicked during its creation\n");
        std::exit(101);
    }
    return std::move(*job.result);
}

}  // namespace

int main_entry(int argc, char** argv) {
    // The process-wide crypto provider; one already loaded stays in force.
    (void)OSSL_PROVIDER_load(nullptr, "default");

    shell::Builder builder;
    builder.plugin(shell::opener_plugin())
        .plugin(shell::updater_plugin())
        .plugin(shell::process_plugin())
        .plugin(shell::global_shortcut_plugin(handle_new_chat_shortcut));
    builder.on_menu_event(handle_menu_event);
    builder.manage<auth::AuthState>(auth::create_auth_state());
    builder.manage<StreamRegistry>(std::make_shared<StreamRegistry>());

    static Dispatcher dispatcher(Context{builder.state(), builder.platform()});
    register_all_commands(dispatcher);
    builder.invoke_handler([](Call call) { return dispatcher.dispatch_command(std::move(call)); });
    builder.setup(setup_app);

    shell::AppContext context = context_on_big_stack(shell::embedded_assets());
    int code = builder.run(std::move(context), argc, argv);
    // Streams and probes run on detached threads: end without tearing down shared state under them.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace orvik::app

int main(int argc, char** argv) { return orvik::app::main_entry(argc, argv); }

#pragma once
// The desktop shell as the application sees it: the builder (plug-ins, handlers, shared
// state, command handler, setup hook), the application handle and its windows. Nothing here
// names a window toolkit: the builder runs on the platform's Desktop it is given.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/args.hpp"
#include "core/call.hpp"
#include "core/json.hpp"
#include "platform/desktop.hpp"
#include "shell/assets.hpp"
#include "shell/grant.hpp"
#include "runtime/state.hpp"

namespace orvik::shell {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string to_string() const;
};

struct WindowConfig {
    std::string label;
    std::string url;  // page path in the asset table
    std::string title;
    int width = 800;
    int height = 600;
    bool hidden_title = false;
    bool drag_drop = true;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

struct AppConfig {
    std::string identifier;
    std::optional<std::string> product_name;
    SemVer version;
    std::optional<std::string> copyright;
    std::vector<WindowConfig> windows;
    Grant grant;
    Json plugins = Json::object();  // per-plug-in settings by name
};

struct AppContext {
    AppConfig config;
    AssetTable assets;
    PackageInfo package;
    std::vector<std::uint8_t> default_icon_rgba;  // 32x32 RGBA
    int default_icon_size = 32;
};

// The menu model is the platform's.
using runtime::StateRegistry;
using platform::AboutMetadata;
using platform::MenuBar;
using platform::MenuItem;
using platform::MenuRole;
using platform::Submenu;

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual std::expected<void, std::string> set_focus() = 0;
    virtual std::expected<void, std::string> unminimize() = 0;
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> emit(std::string_view event, const Json& payload) = 0;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;
    virtual Window* get_webview_window(std::string_view label) = 0;
    virtual std::expected<void, std::string> set_menu(const MenuBar& menu) = 0;
    virtual const AppContext& context() const = 0;
    virtual StateRegistry& state() = 0;
    virtual platform::Services& platform() = 0;
    // Closes every window and ends the web processes without quitting (before a restart).
    virtual void close_webviews() = 0;
};

enum class ShortcutState { Pressed, Released };
struct ShortcutEvent {
    ShortcutState state;
};
struct Shortcut {
    std::string text;  // as registered, e.g. "Super+Shift+L"
};

using ShortcutHandler = std::function<void(AppHandle&, const Shortcut&, ShortcutEvent)>;
using MenuEventHandler = std::function<void(AppHandle&, std::string_view id)>;
using SetupHook = std::function<std::expected<void, std::string>(AppHandle&)>;
using CommandHandler = std::function<bool(Call)>;
// A file the page offered for download (its own blob: or data: address): the name it suggested
// and the bytes, on the main thread.
using PageDownloadHandler = std::function<void(AppHandle&, std::string suggested_name, std::string bytes)>;

// A call of a plug-in command from the page ("plugin:<plugin>|<command>").
struct PluginCall {
    std::string name;     // the whole name, "plugin:opener|open_url"
    std::string command;  // "open_url"
    Json args;
    ChannelPtr channel;
    Responder respond;
    // The arguments, read with the commands' own readers and rejection texts.
    Args read() const { return Args(name, args, channel); }
};

struct Plugin {
    std::string name;
    std::function<void(AppHandle&)> attach;                      // optional, at start of run
    std::function<void(AppHandle&, PluginCall)> handle;          // on the main thread
};

Plugin opener_plugin();
Plugin updater_plugin();
Plugin process_plugin();
Plugin global_shortcut_plugin(ShortcutHandler handler);

class Builder {
public:
    // Makes the per-launch invoke key; the window, page and loop come from `desktop`.
    explicit Builder(std::unique_ptr<platform::Desktop> desktop);
    ~Builder();
    Builder(const Builder&) = delete;

    Builder& plugin(Plugin p);
    Builder& on_menu_event(MenuEventHandler h);
    template <typename T>
    Builder& manage(std::shared_ptr<T> value) {
        state().manage<T>(std::move(value));
        return *this;
    }
    Builder& invoke_handler(CommandHandler h);
    // Without one, nothing the page offers is saved.
    Builder& on_page_download(PageDownloadHandler h);
    Builder& setup(SetupHook h);
    StateRegistry& state();
    platform::Services& platform();

    // Runs the event loop; returns only when the loop ends (exit code).
    int run(AppContext context, int argc, char** argv);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::shell

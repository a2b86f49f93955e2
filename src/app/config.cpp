/*
 * Builds the configuration the shell starts with. build_app_context is the entry point: it fills
 * in the identity and the main window, then adds the command grant from page_grant, the updater's
 * settings from update_settings and the drawn icon from default_icon. The grant is flattened from
 * the name tables below. The update settings come from build macros, can be replaced from the
 * environment in test builds, and fall back to placeholders as a whole.
 */
#include "app/config.hpp"

#include <cmath>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::app {

namespace {

// A name in one of these tables becomes callable by the page once kGrant lists the table; adding a
// name widens what the page may do.
constexpr const char* kApp[] = {"version", "name", "identifier", "bundle_type", "shell_version",
                                "register_listener", "remove_listener", "supports_multiple_windows"};
constexpr const char* kEvent[] = {"listen", "unlisten", "emit", "emit_to"};
constexpr const char* kImage[] = {"new", "from_bytes", "from_path", "rgba", "size"};
constexpr const char* kMenu[] = {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
                                 "popup", "create_default", "set_as_app_menu", "set_as_window_menu", "text",
                                 "set_text", "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu",
                                 "set_as_help_menu", "is_checked", "set_checked", "set_icon"};
constexpr const char* kPath[] = {"resolve_directory", "resolve", "normalize", "join",
                                 "dirname", "extname", "basename", "is_absolute"};
constexpr const char* kResources[] = {"close"};
constexpr const char* kTray[] = {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                                 "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                                 "set_show_menu_on_left_click", "set_icon_with_as_template"};
constexpr const char* kWebview[] = {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"};
constexpr const char* kWindow[] = {
    // the default, read-only set
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top", "title",
    "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
    "is_always_on_bottom", "is_skip_taskbar", "internal_toggle_maximize",
    // beyond it
    "set_focus", "show", "start_dragging", "unminimize", "set_theme",
    // the page may close its own window, also for good after it held a close request back
    "close", "destroy"};
constexpr const char* kShortcut[] = {"register", "unregister"};
constexpr const char* kProcess[] = {"exit", "restart"};
constexpr const char* kOpener[] = {"open_url"};
constexpr const char* kUpdater[] = {"check", "download", "install", "download_and_install"};
#ifdef ORVIK_TEST_BUILD
// The table and its entry in kGrant stand under the same #ifdef; with only one of them the build
// either breaks or leaves the table without effect.
constexpr const char* kTest[] = {"echo", "flood", "bare_flood", "emit", "menu", "clipboard"};
#endif

// The span only points at a table and takes its length from the array, so no count has to be kept
// up. The tables must have static lifetime, as they do here.
struct PluginGrant {
    const char* plugin;
    std::span<const char* const> commands;
};

// The first text is the plug-in's part of the final name: {"process", kProcess} gives
// "plugin:process|exit" and "plugin:process|restart".
constexpr PluginGrant kGrant[] = {
    {"app", kApp},         {"event", kEvent},     {"image", kImage},
    {"menu", kMenu},       {"path", kPath},       {"resources", kResources},
    {"tray", kTray},       {"webview", kWebview}, {"window", kWindow},
    {"global-shortcut", kShortcut}, {"process", kProcess}, {"opener", kOpener},
    {"updater", kUpdater},
#ifdef ORVIK_TEST_BUILD
    {"test", kTest},
#endif
};

// Runs of separators yield no empty words: in "a; b" the ';' stores "a", the space finds nothing
// collected, and the end of the text stores "b".
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    for (char ch : text) {
        if (ch == ' ' || ch == ';' || ch == ',' || ch == '\n' || ch == '\t') {
            if (!cur.empty()) out.push_back(std::move(cur));
            // After the move the string's content is unspecified, so it is cleared before the next
            // word is collected.
            cur.clear();
        } else {
            cur += ch;
        }
    }
    // The last word has no separator after it and is stored here.
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// The 32x32 window icon: a rounded dark square with a light ring.
std::vector<std::uint8_t> default_icon() {
    // Four bytes a pixel, red, green, blue and alpha, row by row: 4096 bytes in all.
    std::vector<std::uint8_t> px(32 * 32 * 4);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // The centre lies between pixels 15 and 16, which keeps the drawing symmetric: dx runs
            // from -15.5 at x = 0 to 15.5 at x = 31.
            double dx = x - 15.5, dy = y - 15.5, r = std::sqrt(dx * dx + dy * dy);
            std::uint8_t* p = &px[(y * 32 + x) * 4];
            // The comparison is strict, so the outermost pixels, at exactly 15.5, are transparent
            // and a 30x30 square stays opaque.
            bool inside = std::max(std::abs(dx), std::abs(dy)) < 15.5;
            // Pixel (24, 15) has dx 8.5 and dy -0.5, so r is about 8.5 and it is light; pixel (15,
            // 15) has r about 0.7 and stays dark.
            bool ring = r > 7.0 && r < 11.0;
            p[0] = ring ? 0xf2 : 0x1c;
            p[1] = ring ? 0xf2 : 0x1f;
            p[2] = ring ? 0xf5 : 0x26;
            p[3] = inside ? 0xff : 0x00;
        }
    return px;
}

// The update service: endpoints and key are settings of the build (ORVIK_UPDATE_ENDPOINTS,
// ORVIK_UPDATE_PUBKEY). Without them, placeholder endpoints on a domain that never resolves: the
// updater then answers that updates are not available, and the page reads
// "releases.orvik.invalid" in that answer as a build without an update service.
Json update_settings() {
    std::vector<std::string> endpoints;
    std::string pubkey;
#ifdef ORVIK_UPDATE_ENDPOINTS
    endpoints = split_words(ORVIK_UPDATE_ENDPOINTS);
#endif
#ifdef ORVIK_UPDATE_PUBKEY
    pubkey = ORVIK_UPDATE_PUBKEY;
#endif
    Json updater = Json::object();
#ifdef ORVIK_TEST_BUILD
    // Test builds only: the end-to-end tests' loopback update server, its key and certificate.
    if (const char* e = std::getenv("ORVIK_TEST_UPDATE_ENDPOINTS"); e && *e) endpoints = split_words(e);
    // A variable that is set but empty counts as not set, and the build's own value stays.
    if (const char* k = std::getenv("ORVIK_TEST_UPDATE_PUBKEY"); k && *k) pubkey = k;
    if (const char* ca = std::getenv("ORVIK_TEST_UPDATE_CA"); ca && *ca) updater["ca_file"] = ca;
#endif
    // Endpoints and key count only together: if either is empty, both are replaced, so the updater
    // is not given endpoints without a key. The test comes after the environment is read, so a
    // test build can supply what the macros left out.
    if (endpoints.empty() || pubkey.empty()) {
        endpoints = {"https://releases.orvik.invalid/stable/latest.json",
                     "https://releases-mirror.orvik.invalid/stable/latest.json"};
        pubkey.clear();
    }
    updater["endpoints"] = endpoints;
    updater["pubkey"] = pubkey;
    return updater;
}

}  // namespace

shell::Grant page_grant() {
    shell::Grant g;
    g.window_pattern = "main";
    // The names are joined as "plugin:<plug-in>|<command>", for example "plugin:event|listen"; the
    // loop's strings are new, so the grant does not refer to the tables.
    for (const auto& p : kGrant)
        for (const char* c : p.commands) g.commands.insert(std::string("plugin:") + p.plugin + "|" + c);
    return g;
}

shell::AppContext build_app_context(shell::AssetTable assets) {
    shell::AppContext ctx;
    auto& c = ctx.config;
    c.identifier = "viz.uvidaruda.didezev";
    c.product_name = "Orvik";
    // The version and the product name are written again in ctx.package below; a release has to
    // change both places. The About entry of the menu shows this one.
    c.version = {0, 5, 0};
    shell::WindowConfig w;
    // The grant's window_pattern and the lookups in handlers.cpp use this same label. Under
    // another label the window would not match the grant, and the shortcut and the update menu
    // item would find no window.
    w.label = "main";
    w.url = "index.html";
    w.title = "Orvik";
    w.width = 1280;
    w.height = 720;
    w.hidden_title = true;
    w.drag_drop = false;
    c.windows.push_back(w);
    c.grant = page_grant();
    c.plugins["updater"] = update_settings();
    ctx.assets = assets;
    ctx.package = {"Orvik", {0, 5, 0}, "you", "Orvik Desktop App", "orvik-user-app"};
    ctx.default_icon_rgba = default_icon();
    return ctx;
}

}  // namespace orvik::app

#pragma once
// The window toolkit as the shell uses it: a window with a webview showing the app's page,
// the page's messages, the menu bar and the main loop. platform/linux implements it with GTK
// and WebKitGTK; nothing above this layer names either.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace orvik::platform {

// ---- menu model: standard items carry the toolkit's own titles and actions ----

enum class MenuRole {
    Custom, Separator, About, Hide, HideOthers, Services, Quit, CloseWindow,
    Undo, Redo, Cut, Copy, Paste, SelectAll, FullScreen, Minimize, Maximize,
};

struct AboutMetadata {
    std::string name;
    std::string version;
    std::optional<std::string> copyright;
    bool icon = true;
};

struct MenuItem {
    MenuRole role = MenuRole::Custom;
    std::string id;
    std::string title;  // empty: the toolkit's title for the role
    bool enabled = true;
    std::optional<AboutMetadata> about;
};

struct Submenu {
    std::string id;
    std::string title;
    std::vector<MenuItem> items;
    bool window_menu = false;
    bool help_menu = false;
};

struct MenuBar {
    std::vector<Submenu> submenus;
};

// ---- the window and its page ----

struct WindowSpec {
    std::string label;
    std::string title;
    int width = 800;
    int height = 600;
    bool hidden_title = false;  // the title bar draws no title; the system still sees it
    bool drag_drop = true;
};

// How the page is served and reaches native code.
struct PageSpec {
    std::string scheme;          // served by WindowEvents::serve ("app")
    std::string origin;          // the only origin the window and its frames may show
    std::string start_url;
    std::string script_pattern;  // where the bridge script is injected
    std::string handler;         // the name of the script message handler ("orvik")
    std::string bridge_script;   // injected at document start into the top frame only
    std::optional<std::filesystem::path> website_data;  // local storage and caches
    bool automation = false;        // test builds: WebDriver may drive the window
    bool developer_extras = false;  // test builds
    bool bare_echo = false;         // test builds: "orvik_echo" answers with its own message
    std::string app_name;           // for the automation session
    unsigned version[3] = {0, 0, 0};
};

struct Asset {
    std::string body;
    std::string mime;
    std::vector<std::pair<std::string, std::string>> headers;  // sent besides the type
};

// A snapshot of the window, read on the main thread.
struct WindowState {
    bool fullscreen = false, maximized = false, minimized = false, focused = false, visible = false;
    bool decorated = true, resizable = true;
    bool dark = false;  // the desktop prefers a dark theme
    std::string title;
    int scale = 1;
    int width = 0, height = 0;  // logical size
    int x = 0, y = 0;
};

// Main thread only.
class WebWindow {
public:
    virtual ~WebWindow() = default;
    virtual const std::string& label() const = 0;
    virtual bool alive() const = 0;
    virtual std::string page_uri() const = 0;  // the address the top frame shows
    virtual WindowState state() const = 0;
    virtual void present() = 0;  // raise and focus, the webview taking the keyboard
    virtual void unminimize() = 0;
    virtual void show() = 0;
    virtual void close() = 0;    // as the window's close button: the shell may hold it back
    virtual void destroy() = 0;  // at once, without a close request
    virtual void toggle_maximize() = 0;
    virtual void start_dragging() = 0;  // a move with the pointer, as from a title bar
    // The window's own parts (title bar, menu bar) in the dark or the light variant of the
    // toolkit's theme, as the page's theme is; nullopt: the desktop's choice again.
    virtual void set_theme(std::optional<bool> dark) { (void)dark; }
    // Calls `function` (a script expression) in the page with one text argument, which is
    // passed as a value, never spliced into script text.
    virtual void call_page(const std::string& function, const std::string& text) = 0;
    // The same; `done` runs on the main thread once the page has run the call (or cannot).
    virtual void call_page(const std::string& function, const std::string& text, std::function<void()> done) {
        call_page(function, text);
        if (done) done();
    }
};

// Answers one page message, exactly once, from any thread; the page gets it on the main thread.
using ReplyText = std::function<void(std::string text)>;

// A POST the window's page made to its own scheme, its body read whole.
struct PagePost {
    std::string path;
    std::function<std::optional<std::string>(const char* name)> header;  // nullopt: not sent
    std::string body;
};

// What the toolkit tells the shell; all on the main thread.
struct WindowEvents {
    // A message from the page's top frame: the JSON text it posted.
    std::function<void(WebWindow& window, std::string message, ReplyText reply)> message;
    // A request for the page's scheme; nullopt answers "not found".
    std::function<std::optional<Asset>(std::string_view host, std::string_view path)> serve;
    // A POST of the window's own page to its scheme (another page's is refused before): nullopt
    // answers that it was taken (204), a text that it was refused (403, the text its body).
    std::function<std::optional<std::string>(WebWindow& window, PagePost post)> post;
    std::function<void()> load_started;  // the page (re)loads: its channels and listeners are gone
    std::function<void()> gone;          // the window was destroyed
    // The user asked to close the window (its button, a key, the menu's Close Window or Quit);
    // true holds it back.
    std::function<bool()> close_requested;
    std::function<void(std::string_view id)> menu_item;  // a Custom menu item was chosen
    std::function<void(std::string_view uri)> new_window;  // a link asked for a new window (refused)
    // A file the page itself offered for download (one of its own blob: addresses, or a data:
    // address): the name it suggested and the bytes. Without it, and for every other download,
    // nothing is saved.
    std::function<void(std::string suggested_name, std::string bytes)> download;
};

class Desktop {
public:
    virtual ~Desktop() = default;
    virtual Services& services() = 0;
    // Connects to the display; false when there is none.
    virtual bool init(int& argc, char**& argv) = 0;
    // The script expression, in the page, of the object whose postMessage(message) sends a
    // message to the handler of that name and gives a promise of its answer.
    virtual std::string page_poster(std::string_view handler) const = 0;
    virtual void set_default_icon(const std::vector<std::uint8_t>& rgba, int size) = 0;
    // The window lives until it is closed; the desktop keeps it.
    virtual WebWindow& open_window(const WindowSpec& window, const PageSpec& page, WindowEvents events) = 0;
    virtual std::expected<void, std::string> set_menu(WebWindow& window, const MenuBar& menu) = 0;
    virtual void run() = 0;  // the main loop, until quit()
    virtual void quit() = 0;
    // Closes every window and ends the web processes without quitting (before a restart).
    virtual void close_windows() = 0;
};

}  // namespace orvik::platform

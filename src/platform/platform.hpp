#pragma once
// What the operating system gives the command bodies. The GTK implementation lives in
// platform/linux, a headless one (for orvik-dispatch and tests) in platform/headless.
// Bodies never call GTK directly: everything here is safe to call from any thread.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orvik::platform {

// A window showing an outside web page (the directory sign-in). It opens only http(s)
// addresses, has no command bridge and no access to the app's own pages and assets, and keeps
// its website data apart from the main window's.
struct WebWindowSpec {
    std::string label;  // one window per label: opening a label again replaces its window
    std::string url;    // absolute http(s) address
    std::string title;
    int width = 480;    // inner size
    int height = 720;
    int min_width = 420;
    int min_height = 640;
    std::string parent_label = "main";  // child of that window while it exists
    // Called on the main thread before every navigation with the whole address; false refuses
    // the navigation and closes the window. Must not block.
    std::function<bool(const std::string& address)> navigation_check;
    // Self-signed certificates this window accepts: at exactly this host and port, the one whose
    // DER's SHA-256 equals `sha256_hex` (64 hex, any case). No other certificate error is
    // overlooked.
    struct PinnedHost {
        std::string host;
        int port = 0;
        std::string sha256_hex;
    };
    std::vector<PinnedHost> pinned;
    // How long opening waits for the first page to start arriving. A first load that fails
    // before then (nothing answers, a certificate refused) fails the open and the window goes;
    // past it the window stays and opening answers success.
    std::chrono::milliseconds first_load_wait{20000};
};

class Services {
public:
    virtual ~Services() = default;

    // Super+Shift+L. Error text when it cannot be registered (already registered, grabbed
    // by another program, no display).
    virtual std::expected<void, std::string> register_new_chat_shortcut() = 0;
    // What a press (true) or release (false) of Super+Shift+L calls; set by the shell.
    virtual void set_new_chat_handler(std::function<void(bool pressed)> handler) = 0;

    // Other system-wide shortcuts, by text ("CommandOrControl+Shift+K"): "invalid shortcut {}"
    // for a text that names no key, the system's error when it cannot be registered.
    virtual std::expected<void, std::string> register_shortcut(std::string_view text,
                                                               std::function<void(bool pressed)> handler) = 0;
    virtual std::expected<void, std::string> unregister_shortcut(std::string_view text) = 0;

    // Sends a native event with this payload to window "main" (quietly does nothing without
    // it). The shell connects where events go.
    using EventSink = std::function<void(std::string_view event, const Json& payload)>;
    virtual void emit_to_main(std::string_view event, const Json& payload) = 0;
    virtual void set_event_sink(EventSink sink) = 0;

    // Runs fn on the main thread and waits for it (runs it inline when already there).
    virtual void run_on_main(const std::function<void()>& fn) = 0;
    // Runs fn on the main thread later (after `delay`), never inline; returns at once.
    virtual void post_to_main(std::function<void()> fn, std::chrono::milliseconds delay = {}) = 0;

    // Opens an address with the desktop's default handler (the system browser for http(s)).
    virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;

    // Clipboard (text). Errors carry the system's text. Available unless the system has none
    // to give (no display).
    virtual std::expected<void, std::string> clipboard_available() { return {}; }
    virtual std::expected<void, std::string> clipboard_write(const std::string& text) = 0;
    // A secret (a whole API key): never handed to a clipboard manager for keeping, and marked
    // as secret where the desktop has a convention for it. Elsewhere an ordinary write.
    virtual std::expected<void, std::string> clipboard_write_secret(const std::string& text) {
        return clipboard_write(text);
    }
    virtual std::expected<std::optional<std::string>, std::string> clipboard_read() = 0;
    virtual std::expected<void, std::string> clipboard_clear() = 0;

    // Shows the file in the file manager without opening it.
    virtual std::expected<void, std::string> reveal_in_file_manager(const std::string& path) = 0;

    // Opens (or replaces) the window of spec.label, centred, focused. Waits for the main thread;
    // the error text says why no window was made.
    virtual std::expected<void, std::string> open_web_window(WebWindowSpec spec) = 0;
    // Closes the window of that label when it exists. Does not wait.
    virtual void close_web_window(const std::string& label) = 0;

    // The device-owner check: the system's own authentication of the user running the app,
    // behind a dialog that says `reason`. Blocks the calling thread (never the main thread)
    // until it ends; it always ends (the prompt has a time limit). True only when the system
    // said yes: cancelling, closing, a time-out or any error is false.
    virtual bool check_device_owner(const std::string& reason) = 0;
};

}  // namespace orvik::platform

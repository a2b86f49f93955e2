/*
 * Declares the service object whose methods turn requests from the rest of the program into
 * toolkit calls. Those that need the toolkit hop to the main context, either waiting through
 * run_on_main or queueing, and failures return as text.
 */
#pragma once
// platform::Services on GTK3 / X11 / GIO.
#include <functional>
#include <mutex>

#include "platform/platform.hpp"

namespace orvik::platform::gtk {

class GtkServices final : public Services {
public:
    using ShortcutHandler = std::function<void(bool pressed)>;

    std::expected<void, std::string> register_new_chat_shortcut() override;
    void set_new_chat_handler(ShortcutHandler handler) override;
    std::expected<void, std::string> register_shortcut(std::string_view text, ShortcutHandler handler) override;
    std::expected<void, std::string> unregister_shortcut(std::string_view text) override;
    void emit_to_main(std::string_view event, const Json& payload) override;
    void set_event_sink(EventSink sink) override;
    // Takes fn by reference because it returns only after fn has run; post_to_main takes its
    // function by value because that one runs later.
    void run_on_main(const std::function<void()>& fn) override;
    void post_to_main(std::function<void()> fn, std::chrono::milliseconds delay = {}) override;
    std::expected<void, std::string> open_uri(const std::string& uri) override;
    std::expected<void, std::string> clipboard_available() override;
    std::expected<void, std::string> clipboard_write(const std::string& text) override;
    std::expected<void, std::string> clipboard_write_secret(const std::string& text) override;
    std::expected<std::optional<std::string>, std::string> clipboard_read() override;
    std::expected<void, std::string> clipboard_clear() override;
    std::expected<void, std::string> reveal_in_file_manager(const std::string& path) override;  // reveal.cpp
    // Off the main thread this waits up to spec.first_load_wait for the first load; on it, it
    // returns once the window is made.
    std::expected<void, std::string> open_web_window(WebWindowSpec spec) override;  // web_window.cpp
    void close_web_window(const std::string& label) override;
    bool check_device_owner(const std::string& reason) override;  // device_owner_dialog.cpp

private:
    // Guards sink_ and new_chat_, and is held only while they are set or copied, never while they
    // run.
    std::mutex mutex_;
    EventSink sink_;
    ShortcutHandler new_chat_;
};

// Opens a URI with the desktop's default handler.
std::expected<void, std::string> launch_uri(const std::string& uri);

}  // namespace orvik::platform::gtk

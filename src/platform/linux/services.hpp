#pragma once
// platform::Services on GTK3 / X11 / GIO.
#include <functional>
#include <mutex>

#include "platform/platform.hpp"

namespace orvik::platform::gtk {

class GtkServices final : public Services {
public:
    using Emitter = std::function<void(std::string_view event, const Json& payload)>;
    using ShortcutHandler = std::function<void(bool pressed)>;

    // Set by the shell before the event loop runs.
    void set_emitter(Emitter emitter);
    void set_new_chat_handler(ShortcutHandler handler);

    std::expected<void, std::string> register_new_chat_shortcut() override;
    void emit_to_main(std::string_view event, const Json& payload) override;
    void run_on_main(const std::function<void()>& fn) override;
    std::expected<void, std::string> clipboard_write(const std::string& text) override;
    std::expected<std::optional<std::string>, std::string> clipboard_read() override;
    std::expected<void, std::string> clipboard_clear() override;
    std::expected<void, std::string> reveal_in_file_manager(const std::string& path) override;
    std::expected<void, std::string> open_web_window(WebWindowSpec spec) override;  // web_window.cpp
    void close_web_window(const std::string& label) override;
    bool check_device_owner(const std::string& reason) override;  // device_owner_dialog.cpp

private:
    std::mutex mutex_;
    Emitter emitter_;
    ShortcutHandler new_chat_;
};

// Opens a URI with the desktop's default handler.
std::expected<void, std::string> open_uri(const std::string& uri);

}  // namespace orvik::platform::gtk

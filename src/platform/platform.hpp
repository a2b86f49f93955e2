#pragma once
// What the operating system gives the command bodies. The GTK implementation lives in
// platform/linux, a headless one (for orvik-dispatch and tests) in platform/headless.
// Bodies never call GTK directly: everything here is safe to call from any thread.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace orvik::platform {

class Services {
public:
    virtual ~Services() = default;

    // Super+Shift+L. Error text when it cannot be registered (already registered, grabbed
    // by another program, no display).
    virtual std::expected<void, std::string> register_new_chat_shortcut() = 0;

    // Sends a native event with this payload to window "main" (quietly does nothing without it).
    virtual void emit_to_main(std::string_view event, const Json& payload) = 0;

    // Runs fn on the main thread and waits for it (runs it inline when already there).
    virtual void run_on_main(const std::function<void()>& fn) = 0;

    // Clipboard (text). Errors carry the system's text.
    virtual std::expected<void, std::string> clipboard_write(const std::string& text) = 0;
    virtual std::expected<std::optional<std::string>, std::string> clipboard_read() = 0;
    virtual std::expected<void, std::string> clipboard_clear() = 0;

    // Shows the file in the file manager without opening it.
    virtual std::expected<void, std::string> reveal_in_file_manager(const std::string& path) = 0;
};

}  // namespace orvik::platform

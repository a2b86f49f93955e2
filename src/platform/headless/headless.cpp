#include "platform/headless/headless.hpp"

namespace orvik::platform {

std::expected<void, std::string> HeadlessServices::register_new_chat_shortcut() {
    std::lock_guard lock(mutex_);
    if (shortcut_registered_) return std::unexpected(std::string("HotKey already registered"));
    shortcut_registered_ = true;
    return {};
}

// No window: events have nowhere to go.
void HeadlessServices::emit_to_main(std::string_view, const Json&) {}

void HeadlessServices::run_on_main(const std::function<void()>& fn) {
    std::lock_guard lock(main_);
    fn();
}

std::expected<void, std::string> HeadlessServices::clipboard_write(const std::string& text) {
    std::lock_guard lock(mutex_);
    clipboard_ = text;
    return {};
}

std::expected<std::optional<std::string>, std::string> HeadlessServices::clipboard_read() {
    std::lock_guard lock(mutex_);
    return clipboard_;
}

std::expected<void, std::string> HeadlessServices::clipboard_clear() {
    std::lock_guard lock(mutex_);
    clipboard_.reset();
    return {};
}

std::expected<void, std::string> HeadlessServices::reveal_in_file_manager(const std::string&) { return {}; }
}  // namespace orvik::platform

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

std::expected<void, std::string> HeadlessServices::open_web_window(WebWindowSpec spec) {
    std::lock_guard lock(mutex_);
    std::string label = spec.label;
    windows_.insert_or_assign(std::move(label), std::move(spec));
    return {};
}

void HeadlessServices::close_web_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
}

std::optional<std::string> HeadlessServices::web_window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.url;
}

bool HeadlessServices::navigate_web_window(const std::string& label, const std::string& address) {
    std::function<bool(const std::string&)> check;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return false;
        check = it->second.navigation_check;
    }
    if (!check || check(address)) return true;
    close_web_window(label);
    return false;
}

namespace {
// Nobody is there to answer: every question ends the attempt.
class NoAnswers final : public pam::Prompter {
public:
    std::optional<std::string> ask(std::string_view, bool) override { return std::nullopt; }
    void tell(std::string_view, bool) override {}
};
}  // namespace

void HeadlessServices::set_device_owner_limit(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    device_owner_limit_ = limit;
}

bool HeadlessServices::check_device_owner(const std::string&) {
    std::chrono::milliseconds limit;
    {
        std::lock_guard lock(mutex_);
        limit = device_owner_limit_;
    }
    return pam::Check::start(pam::app_service(), std::make_shared<NoAnswers>())->wait(limit);
}
}  // namespace orvik::platform

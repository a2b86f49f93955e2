#pragma once
// The platform without a display: used by orvik-dispatch and tests. Shortcuts, the clipboard,
// events and web windows are kept in memory; nothing reaches a desktop. Work posted to the
// "main thread" runs on a thread of its own, one runner at a time. The device-owner check
// runs the system's PAM service with nobody to answer its questions, so only a service
// configured to need no answer (or to refuse) decides it.
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "platform/pam/device_owner.hpp"
#include "platform/platform.hpp"

namespace orvik::platform {

class HeadlessServices final : public Services {
public:
    std::expected<void, std::string> register_new_chat_shortcut() override;
    void set_new_chat_handler(std::function<void(bool pressed)> handler) override;
    std::expected<void, std::string> register_shortcut(std::string_view text,
                                                       std::function<void(bool pressed)> handler) override;
    std::expected<void, std::string> unregister_shortcut(std::string_view text) override;
    void emit_to_main(std::string_view event, const Json& payload) override;
    void set_event_sink(EventSink sink) override;
    void run_on_main(const std::function<void()>& fn) override;
    void post_to_main(std::function<void()> fn, std::chrono::milliseconds delay = {}) override;
    std::expected<void, std::string> open_uri(const std::string& uri) override;
    std::expected<void, std::string> clipboard_write(const std::string& text) override;
    std::expected<std::optional<std::string>, std::string> clipboard_read() override;
    std::expected<void, std::string> clipboard_clear() override;
    std::expected<void, std::string> reveal_in_file_manager(const std::string& path) override;
    std::expected<void, std::string> open_web_window(WebWindowSpec spec) override;
    void close_web_window(const std::string& label) override;
    bool check_device_owner(const std::string& reason) override;

    // The address shown by the window of that label, when one is open.
    std::optional<std::string> web_window(const std::string& label) const;
    // The certificates that window would accept beyond the system's trust (none without it).
    std::vector<WebWindowSpec::PinnedHost> web_window_pins(const std::string& label) const;
    // A navigation of that window as its check sees it; true when it went ahead.
    bool navigate_web_window(const std::string& label, const std::string& address);
    void set_device_owner_limit(std::chrono::milliseconds limit);

    // For tests: a press (true) or release (false) of a registered shortcut.
    bool press(std::string_view text, bool pressed);

private:
    mutable std::mutex mutex_;
    std::recursive_mutex main_;  // stands in for the main thread: one runner at a time
    bool shortcut_registered_ = false;
    std::function<void(bool)> new_chat_;
    std::map<std::string, std::function<void(bool)>, std::less<>> shortcuts_;
    EventSink sink_;
    std::optional<std::string> clipboard_;
    std::map<std::string, WebWindowSpec> windows_;
    std::chrono::milliseconds device_owner_limit_ = pam::kCheckLimit;
};

}  // namespace orvik::platform

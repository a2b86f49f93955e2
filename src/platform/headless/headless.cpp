/*
 * Stands in for the desktop services without a display, keeping shortcuts, clipboard and web
 * windows in memory. `mutex_` guards that state, while `main_` takes the place of a main thread by
 * letting one callback at a time run. Callbacks are copied under `mutex_` and called after it's
 * released, so they may call back into these services.
 */
#include "platform/headless/headless.hpp"

#include <thread>

namespace orvik::platform {

// Registration and handler are separate: this only marks the shortcut as taken, and a second call
// fails.
std::expected<void, std::string> HeadlessServices::register_new_chat_shortcut() {
    std::lock_guard lock(mutex_);
    if (shortcut_registered_) return std::unexpected(std::string("HotKey already registered"));
    shortcut_registered_ = true;
    return {};
}

void HeadlessServices::set_new_chat_handler(std::function<void(bool pressed)> handler) {
    std::lock_guard lock(mutex_);
    new_chat_ = std::move(handler);
}

// A duplicate is refused and the first handler stays in place.
std::expected<void, std::string> HeadlessServices::register_shortcut(std::string_view text,
                                                                     std::function<void(bool pressed)> handler) {
    std::lock_guard lock(mutex_);
    if (text.empty()) return std::unexpected("invalid shortcut " + std::string(text));
    if (shortcuts_.count(text)) return std::unexpected("HotKey already registered: " + std::string(text));
    shortcuts_.emplace(std::string(text), std::move(handler));
    return {};
}

std::expected<void, std::string> HeadlessServices::unregister_shortcut(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (text.empty()) return std::unexpected("invalid shortcut " + std::string(text));
    // Removing a shortcut that isn't registered succeeds; only empty text is an error.
    if (auto it = shortcuts_.find(text); it != shortcuts_.end()) shortcuts_.erase(it);
    return {};
}

// Simulates a key event. True means the shortcut is registered, even if its handler is empty and
// nothing runs.
bool HeadlessServices::press(std::string_view text, bool pressed) {
    std::function<void(bool)> handler;
    {
        std::lock_guard lock(mutex_);
        // Once the new-chat shortcut is registered, it wins over an entry with the same text in
        // `shortcuts_`.
        if (text == "Super+Shift+L" && shortcut_registered_) {
            handler = new_chat_;
        } else if (auto it = shortcuts_.find(text); it != shortcuts_.end()) {
            handler = it->second;
        } else {
            return false;
        }
    }
    if (handler) {
        // `mutex_` is already free here, so the handler can register or unregister shortcuts
        // without deadlock. Being a copy, it still runs if its shortcut is removed meanwhile.
        std::lock_guard main(main_);
        handler(pressed);
    }
    return true;
}

// Events go wherever the embedding code connected them; nowhere by default.
void HeadlessServices::emit_to_main(std::string_view event, const Json& payload) {
    EventSink sink;
    {
        std::lock_guard lock(mutex_);
        sink = sink_;
    }
    // The sink runs on the caller's thread and without `main_`, unlike shortcut handlers and
    // posted functions.
    if (sink) sink(event, payload);
}

void HeadlessServices::set_event_sink(EventSink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

// Runs `fn` on the calling thread and returns when it's done; the lock only keeps it from
// overlapping other main-thread work.
void HeadlessServices::run_on_main(const std::function<void()>& fn) {
    std::lock_guard lock(main_);
    fn();
}

// Each post gets its own detached thread, so two posts with equal delays may run in either order.
// The thread uses `this`, so the object must outlive what was posted.
void HeadlessServices::post_to_main(std::function<void()> fn, std::chrono::milliseconds delay) {
    std::thread([this, fn = std::move(fn), delay] {
        // Sleeps before taking `main_`, so a long delay doesn't hold up other callbacks.
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        std::lock_guard lock(main_);
        fn();
    }).detach();
}

// Reports success without opening anything.
std::expected<void, std::string> HeadlessServices::open_uri(const std::string&) { return {}; }

std::expected<void, std::string> HeadlessServices::clipboard_write(const std::string& text) {
    std::lock_guard lock(mutex_);
    clipboard_ = text;
    return {};
}

std::expected<std::optional<std::string>, std::string> HeadlessServices::clipboard_read() {
    std::lock_guard lock(mutex_);
    // No text is a normal result, as after clipboard_clear(), and differs from an empty string
    // that was written.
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
    // Copied first because `spec` is moved from in the next statement. An open window with the
    // same label is replaced.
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

std::vector<WebWindowSpec::PinnedHost> HeadlessServices::web_window_pins(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    // An unknown label gives the same empty list as a window without pins.
    if (it == windows_.end()) return {};
    return it->second.pinned;
}

// Asks the window's own check about an address. Without a check, any address is allowed. A refusal
// closes the window and gives false, as does an unknown label. The stored address isn't changed,
// so web_window() keeps giving the one it was opened with.
bool HeadlessServices::navigate_web_window(const std::string& label, const std::string& address) {
    std::function<bool(const std::string&)> check;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return false;
        check = it->second.navigation_check;
    }
    if (!check || check(address)) return true;
    // Locks `mutex_` itself, which is why the block above must have ended.
    close_web_window(label);
    return false;
}

namespace {
// Nobody is there to answer: every question ends the attempt.
class NoAnswers final : public pam::Prompter {
public:
    // No value means the question wasn't answered, which is different from an empty answer.
    std::optional<std::string> ask(std::string_view, bool) override { return std::nullopt; }
    void tell(std::string_view, bool) override {}
};
}  // namespace

void HeadlessServices::set_device_owner_limit(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    device_owner_limit_ = limit;
}

// Runs a real PAM check with a prompter that answers nothing. The limit is copied out first so
// that `mutex_` isn't held during the wait; the reason text isn't used.
bool HeadlessServices::check_device_owner(const std::string&) {
    std::chrono::milliseconds limit;
    {
        std::lock_guard lock(mutex_);
        limit = device_owner_limit_;
    }
    return pam::Check::start(pam::app_service(), std::make_shared<NoAnswers>())->wait(limit);
}
}  // namespace orvik::platform

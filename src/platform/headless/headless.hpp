#pragma once
// The platform without a display: used by orvik-dispatch and tests. The shortcut registry,
// clipboard and events are kept in memory; nothing reaches a desktop.
#include <mutex>

#include "platform/platform.hpp"

namespace orvik::platform {

class HeadlessServices final : public Services {
public:
    std::expected<void, std::string> register_new_chat_shortcut() override;
    void emit_to_main(std::string_view event, const Json& payload) override;
    void run_on_main(const std::function<void()>& fn) override;
    std::expected<void, std::string> clipboard_write(const std::string& text) override;
    std::expected<std::optional<std::string>, std::string> clipboard_read() override;
    std::expected<void, std::string> clipboard_clear() override;
    std::expected<void, std::string> reveal_in_file_manager(const std::string& path) override;

private:
    mutable std::mutex mutex_;
    std::recursive_mutex main_;  // stands in for the main thread: one runner at a time
    bool shortcut_registered_ = false;
    std::optional<std::string> clipboard_;
};

}  // namespace orvik::platform

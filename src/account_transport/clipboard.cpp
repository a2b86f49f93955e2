#include "account_transport/clipboard.hpp"

namespace orvik::account {

Result<void> copy_then_clear(platform::Services& platform, std::string value, std::chrono::milliseconds delay) {
    if (auto ok = platform.clipboard_available(); !ok)
        return fail("upstream_error", "Clipboard unavailable: " + ok.error());
    if (auto written = platform.clipboard_write_secret(value); !written)
        return fail("upstream_error", "Clipboard write failed: " + written.error());
    // The platform lives as long as the process; the posted job owns its copy of the value.
    platform::Services* p = &platform;
    platform.post_to_main([p, value = std::move(value)] { clear_if_unchanged(*p, value); }, delay);
    return {};
}

void clear_if_unchanged(platform::Services& platform, const std::string& value) {
    auto text = platform.clipboard_read();
    if (!text || !*text) return;
    if (**text != value) return;  // std::string compares length and bytes
    (void)platform.clipboard_write("");
}

}  // namespace orvik::account

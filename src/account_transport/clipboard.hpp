#pragma once
// A whole API key on the clipboard for a short while: copied at once, and emptied again on the
// main loop after the delay when the clipboard's text is still exactly that key. Whatever the
// user copied in the meantime stays.
#include <chrono>
#include <string>

#include "core/error.hpp"
#include "platform/platform.hpp"

namespace orvik::account {

inline constexpr std::chrono::milliseconds kClipboardClearDelay{30000};

// Writes `value` as the clipboard's text, as a secret (no clipboard manager is offered to keep
// it), and schedules the clearing. The clipboard cannot be
// reached: "upstream_error" "Clipboard unavailable: {}"; it refuses the text: "upstream_error"
// "Clipboard write failed: {}". Nothing is scheduled after a failure. The value is held only by
// the scheduled clearing, never logged.
Result<void> copy_then_clear(platform::Services& platform, std::string value,
                             std::chrono::milliseconds delay = kClipboardClearDelay);

// The clearing itself (on the main thread): writes the empty text when the clipboard's text
// has the same bytes as `value`; a clipboard without text, or one that cannot be read, is left
// alone, and a failed write is ignored.
void clear_if_unchanged(platform::Services& platform, const std::string& value);

}  // namespace orvik::account

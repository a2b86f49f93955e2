#pragma once
// System-wide key grabs on X11 (XGrabKey on the root window, every lock-key combination),
// seen through a GDK root-window filter. Main thread only.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::platform::gtk {

struct Accelerator {
    unsigned keysym = 0;
    unsigned mods = 0;  // X modifier mask (ShiftMask, ControlMask, Mod1Mask, Mod4Mask)
    bool operator==(const Accelerator&) const = default;
};

// "Super+Shift+L", "CommandOrControl+Shift+K", "Alt+F4": modifiers then one key.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// The handler gets true on press, false on release; auto-repeat presses are not reported.
using HotkeyHandler = std::function<void(bool pressed)>;

std::expected<void, std::string> grab_hotkey(const Accelerator& acc, std::string_view text, HotkeyHandler handler);
std::expected<void, std::string> ungrab_hotkey(const Accelerator& acc, std::string_view text);
bool hotkey_registered(const Accelerator& acc);

}  // namespace orvik::platform::gtk

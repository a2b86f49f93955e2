/*
 * Checks that shortcut text parses to an X11 keysym plus a modifier mask, and that a missing key
 * or an unknown name yields no value.
 */
#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/keysym.h>

#include "platform/linux/hotkey.hpp"

using orvik::platform::gtk::Accelerator;
using orvik::platform::gtk::parse_accelerator;

TEST(Hotkey, AcceleratorTexts) {
    struct Case {
        const char* text;
        // Letters expect the lower-case keysym even with Shift: "Super+Shift+L" wants XK_l, with
        // Shift only in the mask.
        std::optional<Accelerator> want;
    } cases[] = {
        {"Super+Shift+L", Accelerator{XK_l, Mod4Mask | ShiftMask}},
        {"shift+super+l", Accelerator{XK_l, Mod4Mask | ShiftMask}},
        {"CommandOrControl+Shift+KeyK", Accelerator{XK_k, ControlMask | ShiftMask}},
        {"Alt + F4", Accelerator{XK_F4, Mod1Mask}},
        {"L", Accelerator{XK_l, 0}},
        {"Super+Shift+", std::nullopt},
        {"Hyper+L", std::nullopt},
        {"Super+NoSuchKey", std::nullopt},
        {"", std::nullopt},
    };
    // EXPECT lets later rows run after a mismatch; the streamed text tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(parse_accelerator(c.text), c.want) << c.text;
}

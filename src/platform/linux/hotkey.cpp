/*
 * Provides global hotkeys by grabbing keys on the X11 root window. Text is parsed into a keysym
 * and a modifier mask, which together identify a hotkey; grabbing it claims the key from the X
 * server and records the handler in one shared table. A single event filter looks up key events in
 * that table and calls the handler with true on press and false on release. The table has no lock,
 * so all calls belong on the thread that handles GDK events.
 */
#include "platform/linux/hotkey.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <cctype>
#include <map>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace orvik::platform::gtk {

namespace {

// Caps Lock, Num Lock (Mod2) and Scroll Lock (Mod5) in every combination.
constexpr unsigned kLockMasks[] = {0,
                                   LockMask,
                                   Mod2Mask,
                                   Mod5Mask,
                                   LockMask | Mod2Mask,
                                   LockMask | Mod5Mask,
                                   Mod2Mask | Mod5Mask,
                                   LockMask | Mod2Mask | Mod5Mask};
constexpr unsigned kIgnored = LockMask | Mod2Mask | Mod5Mask;

struct Grab {
    int keycode;
    unsigned mods;
    HotkeyHandler handler;
    bool down = false;
};

std::map<std::pair<unsigned, unsigned>, Grab>& grabs() {
    static std::map<std::pair<unsigned, unsigned>, Grab> g;
    return g;
}

bool filter_installed = false;

GdkFilterReturn root_filter(GdkXEvent* gxev, GdkEvent*, gpointer) {
    auto* xev = static_cast<XEvent*>(gxev);
    if (xev->type != KeyPress && xev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    // Lock bits are dropped, so Ctrl+Shift (4 | 1) with Num Lock on arrives as 0x15 and compares
    // as 5. The 0xff below also cuts mouse-button and keyboard-group bits, which lie above the
    // eight modifiers.
    unsigned state = xev->xkey.state & ~kIgnored;
    bool pressed = xev->type == KeyPress;
    for (auto& [key, grab] : grabs()) {
        if (static_cast<int>(xev->xkey.keycode) != grab.keycode) continue;
        // A release counts whatever modifiers were let go first.
        if (pressed ? (state & 0xff) != grab.mods : !grab.down) continue;
        if (pressed == grab.down) return GDK_FILTER_REMOVE;  // auto-repeat
        grab.down = pressed;
        HotkeyHandler h = grab.handler;  // the handler may ungrab
        if (h) h(pressed);
        return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
}

Display* x_display(GdkDisplay** gdisplay) {
    GdkDisplay* d = gdk_display_get_default();
    if (!d || !GDK_IS_X11_DISPLAY(d)) return nullptr;
    *gdisplay = d;
    return GDK_DISPLAY_XDISPLAY(d);
}

}  // namespace

// Splits at '+' and ignores spaces: the last part is the key, the others are modifiers. "Ctrl+"
// ends in an empty part and fails, as does an unknown modifier; the plus key itself has to be
// written as "plus".
std::optional<Accelerator> parse_accelerator(std::string_view text) {
    Accelerator acc;
    std::vector<std::string> parts;
    std::string cur;
    for (char c : text) {
        if (c == '+') {
            parts.push_back(cur);
            cur.clear();
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            cur += c;
        }
    }
    parts.push_back(cur);
    if (parts.empty() || parts.back().empty()) return std::nullopt;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string m = text::ascii_lower(parts[i]);
        if (m == "shift")
            acc.mods |= ShiftMask;
        else if (m == "ctrl" || m == "control" || m == "commandorcontrol" || m == "cmdorctrl")
            acc.mods |= ControlMask;
        else if (m == "alt" || m == "option")
            acc.mods |= Mod1Mask;
        else if (m == "super" || m == "meta" || m == "command" || m == "cmd")
            acc.mods |= Mod4Mask;
        else
            return std::nullopt;
    }
    std::string key = parts.back();
    // X keysym names are case-sensitive, so "K", "k" and "KeyK" all become "k" and name the same
    // hotkey. Other names pass unchanged and must match X's spelling.
    if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0])))
        key = text::ascii_lower(key);
    else if (key.size() == 4 && key.rfind("Key", 0) == 0)
        key = text::ascii_lower(key.substr(3));
    acc.keysym = static_cast<unsigned>(XStringToKeysym(key.c_str()));
    if (acc.keysym == NoSymbol) return std::nullopt;
    return acc;
}

bool hotkey_registered(const Accelerator& acc) { return grabs().count({acc.keysym, acc.mods}) != 0; }

std::expected<void, std::string> grab_hotkey(const Accelerator& acc, std::string_view text, HotkeyHandler handler) {
    if (hotkey_registered(acc)) return std::unexpected("HotKey already registered: " + std::string(text));
    GdkDisplay* gd = nullptr;
    Display* dpy = x_display(&gd);
    if (!dpy) return std::unexpected(std::string("global shortcuts need an X11 display"));
    int keycode = XKeysymToKeycode(dpy, acc.keysym);
    if (keycode == 0) return std::unexpected("no key for " + std::string(text));
    Window root = DefaultRootWindow(dpy);
    gdk_x11_display_error_trap_push(gd);
    // X matches modifiers exactly, so each lock combination needs its own grab; with one alone,
    // Num Lock would silence the hotkey.
    for (unsigned lock : kLockMasks) XGrabKey(dpy, keycode, acc.mods | lock, root, False, GrabModeAsync, GrabModeAsync);
    // Grab errors come back asynchronously; the sync brings them in while the trap is set, where
    // they cannot end the program.
    XSync(dpy, False);
    if (gdk_x11_display_error_trap_pop(gd) != 0) {
        // One taken variant fails the whole hotkey, so the ones that did succeed are released too.
        gdk_x11_display_error_trap_push(gd);
        for (unsigned lock : kLockMasks) XUngrabKey(dpy, keycode, acc.mods | lock, root);
        XSync(dpy, False);
        gdk_x11_display_error_trap_pop_ignored(gd);
        return std::unexpected("HotKey already registered by another program: " + std::string(text));
    }
    Bool supported = False;
    // Asks for repeats without releases in between, so root_filter can spot a held key by its down
    // flag; otherwise each repeat would look like a new release and press.
    XkbSetDetectableAutoRepeat(dpy, True, &supported);
    if (!filter_installed) {
        gdk_window_add_filter(gdk_get_default_root_window(), root_filter, nullptr);
        filter_installed = true;
    }
    // Recorded only after the grab succeeded. The stored keycode lets the ungrab name the same key
    // even if the layout has changed since.
    grabs()[{acc.keysym, acc.mods}] = Grab{keycode, acc.mods, std::move(handler)};
    return {};
}

std::expected<void, std::string> ungrab_hotkey(const Accelerator& acc, std::string_view text) {
    auto it = grabs().find({acc.keysym, acc.mods});
    if (it == grabs().end()) return std::unexpected("HotKey not registered: " + std::string(text));
    GdkDisplay* gd = nullptr;
    if (Display* dpy = x_display(&gd)) {
        gdk_x11_display_error_trap_push(gd);
        for (unsigned lock : kLockMasks) XUngrabKey(dpy, it->second.keycode, acc.mods | lock, DefaultRootWindow(dpy));
        XSync(dpy, False);
        gdk_x11_display_error_trap_pop_ignored(gd);
    }
    // Runs even without an X11 display, so the table entry goes in either case.
    grabs().erase(it);
    return {};
}

}  // namespace orvik::platform::gtk

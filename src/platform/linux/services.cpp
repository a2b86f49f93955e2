/*
 * Moves shortcut grabs and clipboard work onto the GLib main context through run_on_main, which
 * blocks until the closure has finished, so closures can write their results into the caller's
 * locals. post_to_main queues work and returns without waiting, while opening a URI and emitting
 * an event stay on the calling thread. The event sink and the new-chat handler are the shared
 * state: both sit under mutex_ and are copied out before they are called. Failures travel back as
 * text in std::expected.
 */
#include "platform/linux/services.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <X11/X.h>
#include <X11/keysym.h>

#include <future>

#include "platform/linux/hotkey.hpp"

namespace orvik::platform::gtk {

namespace {

// Must name the same keys as the Accelerator built in register_new_chat_shortcut, because this
// text is never parsed.
constexpr char kNewChatText[] = "Super+Shift+L";

// Takes ownership of err and frees it, so the message is copied out first. A null err, or one
// without a message, gives the fallback.
std::string take_error(GError* err, std::string_view fallback) {
    std::string text = err && err->message ? err->message : std::string(fallback);
    if (err) g_error_free(err);
    return text;
}

}  // namespace

void GtkServices::set_event_sink(EventSink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void GtkServices::set_new_chat_handler(ShortcutHandler handler) {
    std::lock_guard lock(mutex_);
    new_chat_ = std::move(handler);
}

std::expected<void, std::string> GtkServices::register_new_chat_shortcut() {
    std::expected<void, std::string> result;
    // The closure locks mutex_, which is not recursive, so run_on_main must not be called with it
    // held.
    run_on_main([&] {
        ShortcutHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = new_chat_;
        }
        // The lambda keeps the handler as it was at registration; a later set_new_chat_handler
        // does not change this copy. With no handler set, the keys are still grabbed and a press
        // does nothing.
        result = grab_hotkey(Accelerator{XK_l, ShiftMask | Mod4Mask}, kNewChatText, [handler](bool pressed) {
            if (handler) handler(pressed);
        });
    });
    return result;
}

std::expected<void, std::string> GtkServices::register_shortcut(std::string_view text, ShortcutHandler handler) {
    auto acc = parse_accelerator(text);
    if (!acc) return std::unexpected("invalid shortcut " + std::string(text));
    std::expected<void, std::string> result;
    // Capturing text and handler by reference works because run_on_main returns only after the
    // closure has run, and it runs once, so the handler can be moved.
    run_on_main([&] { result = grab_hotkey(*acc, text, std::move(handler)); });
    return result;
}

std::expected<void, std::string> GtkServices::unregister_shortcut(std::string_view text) {
    auto acc = parse_accelerator(text);
    if (!acc) return std::unexpected("invalid shortcut " + std::string(text));
    std::expected<void, std::string> result;
    run_on_main([&] { result = ungrab_hotkey(*acc, text); });
    return result;
}

void GtkServices::emit_to_main(std::string_view event, const Json& payload) {
    EventSink sink;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the sink runs without the lock and may itself call set_event_sink. With
        // no sink set the event is dropped.
        sink = sink_;
    }
    if (sink) sink(event, payload);
}

void GtkServices::post_to_main(std::function<void()> fn, std::chrono::milliseconds delay) {
    // The job lives on the heap because it outlasts this call; GLib calls drop once the source is
    // gone, which frees it after its single run.
    auto* job = new std::function<void()>(std::move(fn));
    auto run = [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
    };
    auto drop = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
    // A delay of 250 ms becomes a timeout source; zero or less becomes an idle source, raised to
    // default priority so that it does not queue behind ordinary idle work.
    if (delay.count() > 0)
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run, job, drop);
    else
        g_idle_add_full(G_PRIORITY_DEFAULT, run, job, drop);
}

std::expected<void, std::string> GtkServices::open_uri(const std::string& uri) { return launch_uri(uri); }

void GtkServices::run_on_main(const std::function<void()>& fn) {
    GMainContext* main = g_main_context_default();
    // The owning thread runs fn in place, so a closure already running on the main thread can call
    // run_on_main again.
    if (g_main_context_is_owner(main)) {
        fn();
        return;
    }
    // Lives on this stack frame, which fut.wait() keeps alive until the callback has signalled.
    struct Job {
        const std::function<void()>* fn;
        std::promise<void> done;
    } job{&fn, {}};
    auto fut = job.done.get_future();
    g_main_context_invoke(
        main,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            (*j->fn)();
            // Wakes the caller, whose frame holds the job, so nothing after this may touch j.
            j->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &job);
    fut.wait();
}

std::expected<void, std::string> GtkServices::clipboard_available() {
    std::expected<void, std::string> result;
    run_on_main([&] {
        if (!gdk_display_get_default()) result = std::unexpected(std::string("no display"));
    });
    return result;
}

namespace {

// The target a password manager's convention reads: its data "secret" asks clipboard managers
// not to keep the text in their history.
constexpr char kPasswordHintTarget[] = "x-kde-passwordManagerHint";
// GTK hands these numbers back as info, which is how the get callback tells a text request from a
// hint request.
constexpr guint kTextInfo = 0;
constexpr guint kHintInfo = 1;

// The clipboard's text as every text target asks for it; owned by the clipboard until the
// next owner takes over. An ordinary text is offered to a clipboard manager for keeping (it
// then outlives the app); a secret is not, and carries the password hint.
std::expected<void, std::string> write_clipboard_text(const std::string& text, bool secret) {
    if (!gdk_display_get_default()) return std::unexpected(std::string("no display"));
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, kTextInfo);
    if (secret) gtk_target_list_add(list, gdk_atom_intern_static_string(kPasswordHintTarget), 0, kHintInfo);
    gint n = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
    auto* owned = new std::string(text);
    auto get = [](GtkClipboard*, GtkSelectionData* data, guint info, gpointer p) {
        if (info == kHintInfo) {
            static constexpr char kSecret[] = "secret";
            // The 8 is bits per unit, and the length leaves out the terminating zero: 6 bytes for
            // "secret".
            gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                   reinterpret_cast<const guchar*>(kSecret), sizeof kSecret - 1);
            return;
        }
        auto* s = static_cast<std::string*>(p);
        gtk_selection_data_set_text(data, s->data(), static_cast<gint>(s->size()));
    };
    auto drop = [](GtkClipboard*, gpointer p) { delete static_cast<std::string*>(p); };
    std::expected<void, std::string> result;
    // On success the clipboard owns the string and frees it through drop; on refusal GTK ignores
    // the callbacks, so the else branch must delete it.
    if (gtk_clipboard_set_with_data(cb, targets, static_cast<guint>(n), get, drop, owned)) {
        if (!secret) {
            gtk_clipboard_set_can_store(cb, nullptr, 0);
            gtk_clipboard_store(cb);
        }
    } else {
        delete owned;
        result = std::unexpected(std::string("the system refused the text"));
    }
    gtk_target_table_free(targets, n);
    gtk_target_list_unref(list);
    return result;
}

}  // namespace

std::expected<void, std::string> GtkServices::clipboard_write(const std::string& text) {
    std::expected<void, std::string> result;
    run_on_main([&] { result = write_clipboard_text(text, false); });
    return result;
}

std::expected<void, std::string> GtkServices::clipboard_write_secret(const std::string& text) {
    std::expected<void, std::string> result;
    run_on_main([&] { result = write_clipboard_text(text, true); });
    return result;
}

std::expected<std::optional<std::string>, std::string> GtkServices::clipboard_read() {
    std::optional<std::string> out;
    run_on_main([&] {
        GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        // Waits by running the main loop, so other events and timeouts may be dispatched before it
        // returns. Null means no text, reported as an empty optional rather than an error.
        if (gchar* t = gtk_clipboard_wait_for_text(cb)) {
            out = std::string(t);
            g_free(t);
        }
    });
    return out;
}

std::expected<void, std::string> GtkServices::clipboard_clear() {
    run_on_main([&] {
        GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        // Clearing an owned clipboard leaves the old text with some managers: own it empty.
        gtk_clipboard_set_text(cb, "", 0);
        // Comes second because set_text makes this process the owner, even of a clipboard another
        // application held, and clear then gives that ownership up.
        gtk_clipboard_clear(cb);
    });
    return {};
}

// Runs on the calling thread. The GError, when there is one, is consumed by take_error.
std::expected<void, std::string> launch_uri(const std::string& uri) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err))
        return std::unexpected(take_error(err, "no application can open " + uri));
    return {};
}

}  // namespace orvik::platform::gtk

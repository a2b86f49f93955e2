// The desktop on GTK 3 and WebKitGTK 4.1. What the window shows and what the page may do is
// decided above (the shell); here are only the toolkit's mechanics.
#include "platform/linux/desktop.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <glib/gstdio.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "core/upload_times.hpp"
#include "platform/linux/main_reply.hpp"
#include "platform/linux/menu_model.hpp"
#include "platform/linux/services.hpp"

namespace orvik::platform::gtk {

namespace {

class GtkDesktop;

// How often (s) the page's process measures its memory use (WebKit's default: 30).
constexpr double kMemoryPollSeconds = 120;
// The machine's memory as the page's script engine is told it (bytes): see GtkDesktop::init.
constexpr const char* kScriptRamBytes = "1073741824";

// WebKit reads every reply's value as one of its own script context in this process, the one it
// hands values over in (page messages, script calls' results), and makes that context anew once
// it has let it go; a value made in any other context corrupts the engines' shared allocator. So
// a reply's value is made only while WebKit hands a value over, in that value's context: within
// the handler of the page's message or the callback of a script call's result, where WebKit
// cannot have let the context go (that happens on a later turn of the main loop).
class HandOver {
public:
    explicit HandOver(JSCValue* value) : previous_(current_) {
        current_ = value ? jsc_value_get_context(value) : nullptr;
    }
    ~HandOver() { current_ = previous_; }
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;
    // The context of the value being handed over, or none outside a hand-over.
    static JSCContext* context() { return current_; }

private:
    JSCContext* previous_;
    static inline JSCContext* current_ = nullptr;
};

// What answers one page message in WebKit: its reply, held by a reference of its own, on the
// main thread only.
class ScriptReply final : public ReplySink {
public:
    explicit ScriptReply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
    ~ScriptReply() override { webkit_script_message_reply_unref(reply_); }
    // A text, which the page parses: a script object would lose its member order. Outside a
    // hand-over no value can be made, and the text goes as the reply's error message, a plain
    // string: the page's bridge reads an answer there (an envelope, or a large answer's number).
    // One trip into the page, where asking the page for a context to make a value in took three.
    void answer(const std::string& text) override {
        JSCContext* context = HandOver::context();
        if (!context) return webkit_script_message_reply_return_error_message(reply_, text.c_str());
        JSCValue* v = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply_, v);
        g_object_unref(v);
    }
    void unanswered() override { webkit_script_message_reply_return_error_message(reply_, "no answer"); }

private:
    WebKitScriptMessageReply* reply_;
};

bool on_origin(const PageSpec& page, const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    return u == page.origin || u.starts_with(page.origin + "/");
}

// The page's own file offers: blob: addresses made by the app's origin, and data: addresses.
bool page_download_address(const PageSpec& page, const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    if (u.starts_with("data:")) return true;
    return u.starts_with("blob:") && on_origin(page, uri + 5);
}

const char* role_title(MenuRole r) {
    switch (r) {
        case MenuRole::About: return "_About";
        case MenuRole::Hide: return "_Hide";
        case MenuRole::Quit: return "_Quit";
        case MenuRole::CloseWindow: return "_Close Window";
        case MenuRole::Undo: return "_Undo";
        case MenuRole::Redo: return "_Redo";
        case MenuRole::Cut: return "Cu_t";
        case MenuRole::Copy: return "_Copy";
        case MenuRole::Paste: return "_Paste";
        case MenuRole::SelectAll: return "Select _All";
        case MenuRole::FullScreen: return "_Full Screen";
        case MenuRole::Minimize: return "Mi_nimize";
        case MenuRole::Maximize: return "_Zoom";
        default: return "";
    }
}

class GtkWebWindow final : public WebWindow {
    std::string label_;

public:
    GtkWebWindow(std::string label, PageSpec page, WindowEvents events)
        : label_(std::move(label)), page(std::move(page)), events(std::move(events)) {}

    const std::string& label() const override { return label_; }
    bool alive() const override { return win != nullptr; }
    std::string page_uri() const override {
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return uri ? uri : "";
    }
    WindowState state() const override {
        WindowState s;
        if (!win) return s;
        s.fullscreen = (window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        s.minimized = (window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        s.maximized = gtk_window_is_maximized(win) != 0;
        s.focused = gtk_window_is_active(win) != 0;
        s.visible = gtk_widget_get_visible(GTK_WIDGET(win)) != 0;
        s.decorated = gtk_window_get_decorated(win) != 0;
        s.resizable = gtk_window_get_resizable(win) != 0;
        const char* title = gtk_window_get_title(win);
        s.title = title ? title : "";
        s.scale = gtk_widget_get_scale_factor(GTK_WIDGET(win));
        gtk_window_get_size(win, &s.width, &s.height);
        gtk_window_get_position(win, &s.x, &s.y);
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        s.dark = dark != FALSE;
        return s;
    }
    void present() override {
        if (!win) return;
        gtk_window_present(win);
        gtk_widget_grab_focus(GTK_WIDGET(view));
    }
    void unminimize() override {
        if (win) gtk_window_deiconify(win);
    }
    void show() override {
        if (win) gtk_widget_show(GTK_WIDGET(win));
    }
    void close() override {
        if (win) gtk_window_close(win);
    }
    void destroy() override {
        if (win) gtk_widget_destroy(GTK_WIDGET(win));
    }
    void toggle_maximize() override {
        if (!win) return;
        if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
        else gtk_window_maximize(win);
    }
    void toggle_fullscreen() {
        if (!win) return;
        if (window_state & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(win);
        else gtk_window_fullscreen(win);
    }
    void start_dragging() override {
        if (!win) return;
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        int x = 0, y = 0;
        if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
    }
    void set_theme(std::optional<bool> dark) override {
        // The dark variant is a setting of the whole application: every window follows it.
        GtkSettings* settings = gtk_settings_get_default();
        if (!settings) return;
        if (dark) g_object_set(settings, "gtk-application-prefer-dark-theme", *dark ? TRUE : FALSE, nullptr);
        else gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    }
    void call_page(const std::string& function, const std::string& text) override { call_page(function, text, nullptr); }
    void call_page(const std::string& function, const std::string& text, std::function<void()> done) override {
        if (!view) {
            if (done) done();
            return;
        }
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "text", "s", text.c_str());
        // The dictionary's value comes floating; the call reads it without sinking it, so it
        // would never be freed (with its copy of the text). Owned here, released after the call.
        GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
        std::string body = function + "(text)";
        webkit_web_view_call_async_javascript_function(
            view, body.c_str(), -1, args, nullptr, nullptr, nullptr,
            [](GObject* obj, GAsyncResult* res, gpointer data) {
                std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
                GError* err = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
                {
                    HandOver scope(v);  // what `done` answers is answered at once
                    if (done && *done) (*done)();
                }
                if (v) g_object_unref(v);
                if (err) g_error_free(err);  // the page went away
            },
            done ? new std::function<void()>(std::move(done)) : nullptr);
        g_variant_unref(args);
    }
    void edit(const char* command) {
        if (view) webkit_web_view_execute_editing_command(view, command);
    }

    GtkWindow* win = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* header = nullptr;
    GtkWidget* menubar = nullptr;
    GdkWindowState window_state = GdkWindowState(0);
    PageSpec page;
    WindowEvents events;
};

struct MenuAction {
    GtkDesktop* desktop;
    MenuItem item;
};

class GtkDesktop final : public Desktop {
public:
    ~GtkDesktop() override {
        if (web_context_) g_object_unref(web_context_);
    }
    Services& services() override { return services_; }

    bool init(int& argc, char**& argv) override {
#ifdef __GLIBC__
        // What goes to the page is built in buffers of many megabytes on the threads that
        // produce it. glibc raises its limits to the largest buffer freed so far, after which
        // such buffers come from the threads' heaps and their freed tops are never given back:
        // after a flood the app would stay as large as at its peak. Fixed limits keep large
        // buffers in their own mappings (gone when freed) and heaps trimmed.
        mallopt(M_MMAP_THRESHOLD, 1 << 20);
        mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
        // The page's script engine lets its heap grow by a share of the machine's memory before
        // it collects it whole: on a machine of many gigabytes the page's process stayed at
        // 1.2 GB once a large table's thread was left (600 MB when told of 1 GB), and each large
        // answer's peak came on top of what the ones before had left. Read by the page's process
        // as it starts; a value the user set stays.
        g_setenv("JSC_forceRAMSize", kScriptRamBytes, FALSE);
        return gtk_init_check(&argc, &argv) != FALSE;
    }
    std::string page_poster(std::string_view handler) const override {
        return "window.webkit.messageHandlers." + std::string(handler);
    }

    void set_default_icon(const std::vector<std::uint8_t>& rgba, int n) override {
        if (rgba.size() != static_cast<std::size_t>(n) * n * 4) return;
        auto* pixels = new std::vector<std::uint8_t>(rgba);
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(
            pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, n, n, n * 4,
            [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, pixels);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }

    WebWindow& open_window(const WindowSpec& spec, const PageSpec& page, WindowEvents events) override;
    std::expected<void, std::string> set_menu(WebWindow& window, const MenuBar& menu) override;
    void run() override { gtk_main(); }
    void quit() override { gtk_main_quit(); }
    void close_windows() override {
        if (window_ && window_->alive()) gtk_widget_destroy(GTK_WIDGET(window_->win));
        if (web_context_) {
            g_object_unref(web_context_);  // ends the web and network processes
            web_context_ = nullptr;
        }
    }

    void menu_activated(const MenuItem& item);

private:
    void make_context(const PageSpec& page);
    static void serve(WebKitURISchemeRequest* request, gpointer data);
    struct PostRead;
    void receive_post(WebKitURISchemeRequest* request, std::string path);
    static gboolean post_part(gpointer data);
    void post_read(PostRead* read);
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data);
    static void download_started(WebKitWebContext*, WebKitDownload* download, gpointer data);
    void download_finished(const std::string& name, std::string bytes);

    GtkServices services_;
    WebKitWebContext* web_context_ = nullptr;
    std::unique_ptr<GtkWebWindow> window_;
};

void GtkDesktop::make_context(const PageSpec& page) {
    WebKitWebsiteDataManager* manager = nullptr;
    if (page.website_data) {
        std::error_code ec;
        std::filesystem::create_directories(*page.website_data, ec);
        std::string data_dir = (*page.website_data / "data").string();
        std::string cache_dir = (*page.website_data / "cache").string();
        manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                  cache_dir.c_str(), nullptr);
    }
    // The page's process measures its memory by reading its whole memory map on its main
    // thread, every 30 s by default: 60 to 80 ms once a long chat is open, a frame dropped each
    // time while an answer streams or the list scrolls. Every two minutes is enough for the
    // relief it starts at a third of its limit (the machine's memory, at most 3 GB), far above
    // what the page holds. Lower levels buy little: the conservative relief alone (from 512 MB,
    // measured every 10 s) left a large answer's peak where it was, and the strict one below
    // 1 GB held the page for up to 3 s at a time and slowed the drawing after it.
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
    web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                   "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    if (manager) g_object_unref(manager);
    // One page, but a long one: with the document viewer's model (no room kept for resources
    // out of use) a long chat scrolled back down stalled for about 300 ms at a time.
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    webkit_web_context_register_uri_scheme(web_context_, page.scheme.c_str(), serve, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(sec, page.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, page.scheme.c_str());
    g_signal_connect(web_context_, "download-started", G_CALLBACK(download_started), this);

    if (page.automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                             auto* self = static_cast<GtkDesktop*>(data);
                             if (!self->window_) return;
                             const PageSpec& p = self->window_->page;
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, p.app_name.c_str());
                             webkit_application_info_set_version(info, p.version[0], p.version[1], p.version[2]);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                                  auto* s = static_cast<GtkDesktop*>(d);
                                                  return s->window_ && s->window_->alive() ? s->window_->view : nullptr;
                                              }),
                                              self);
                         }),
                         this);
    }
}

namespace {

// The largest body a page's POST may have: a piece of a file, far smaller.
constexpr std::size_t kMaxPostBody = std::size_t{64} << 20;
constexpr gsize kPostRead = 1 << 20;
// The room a body starts with: a piece of a file as the page sends it (web/shell/file-pieces.ts).
constexpr std::size_t kPostRoom = std::size_t{1} << 20;
// What one main-loop turn reads of a body at most: a piece of a file and the read that finds its
// end in one turn, a large body over several, so other work runs between them.
constexpr std::size_t kPostTurn = std::size_t{2} << 20;

// Maps in the pages of a body's room with one call, ahead of the read that fills them: faulting
// them in one at a time as the read first writes each (a trap per 4 KiB page) cost the main
// thread more than the copy itself.
void populate(std::string& body) {
#ifdef MADV_POPULATE_WRITE
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(body.data());
    const std::uintptr_t from = (at + page - 1) & ~(page - 1);
    const std::uintptr_t to = (at + body.capacity()) & ~(page - 1);
    if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)body;
#endif
}

void finish_post(WebKitURISchemeRequest* request, const std::string& origin, int status, const std::string& text) {
    auto* body = new std::string(text);
    GInputStream* stream = g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), nullptr);
    g_object_set_data_full(G_OBJECT(stream), "orvik-body", body, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_content_type(resp, "text/plain");
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

}  // namespace

// A POST's body is read on the main thread a part at a time (WebKit hands it over in memory;
// never a blob, which its scheme requests cannot read), then given to the shell whole. The parts
// go straight into the body, whose room is kept for a piece of the page's size: no part is
// copied twice, no room is zeroed before it is read into, and the body never moves while it
// grows (fresh memory is dear: its pages are mapped in with one call, see populate).
struct GtkDesktop::PostRead {
    GtkDesktop* desktop;
    WebKitURISchemeRequest* request;
    GInputStream* stream;
    std::string path;
    std::string body;
    bool pollable = false;
    ~PostRead() {
        g_object_unref(request);
        if (stream) g_object_unref(stream);
    }
    // Reads the next part into the room left (once it is full, a body larger than a piece, the
    // body grows) without waiting: its size, 0 at the end, -1 with `err` set
    // (G_IO_ERROR_WOULD_BLOCK: nothing to read yet).
    gssize read_part(GError** err) {
        const std::size_t filled = body.size();
        const std::size_t room = body.capacity() - filled;
        const std::size_t part = room ? std::min<std::size_t>(room, kPostRead) : kPostRead;
        gssize n = -1;
        body.resize_and_overwrite(filled + part, [&](char* p, std::size_t) {
            n = pollable ? g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(stream), p + filled, part,
                                                                    nullptr, err)
                         : g_input_stream_read(stream, p + filled, part, nullptr, err);
            return filled + static_cast<std::size_t>(std::max<gssize>(n, 0));
        });
        return n;
    }
    // The next turn's parts once the stream can be read (at once for a body in memory): the
    // main loop runs between turns.
    void read_later() {
        GSource* source = pollable ? g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(stream), nullptr)
                                   : g_idle_source_new();
        if (pollable)
            g_source_set_callback(source, G_SOURCE_FUNC(+[](GObject*, gpointer d) { return post_part(d); }), this, nullptr);
        else
            g_source_set_callback(source, post_part, this, nullptr);
        g_source_attach(source, nullptr);
        g_source_unref(source);
    }
};

void GtkDesktop::receive_post(WebKitURISchemeRequest* request, std::string path) {
    upload_times::mark("shell-post-arrived", path);
    GtkWebWindow* w = window_ && window_->alive() ? window_.get() : nullptr;
    // Only the window's own page, on the app's origin, posts anything.
    if (!w || !w->events.post || webkit_uri_scheme_request_get_web_view(request) != w->view ||
        !on_origin(w->page, webkit_web_view_get_uri(w->view)))
        return finish_post(request, w ? w->page.origin : "", 403, "not allowed");
    auto* read = new PostRead{this, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                              webkit_uri_scheme_request_get_http_body(request), std::move(path), {}};
    if (!read->stream) return post_read(read);
    read->pollable = G_IS_POLLABLE_INPUT_STREAM(read->stream) &&
                     g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(read->stream));
    read->body.reserve(kPostRoom + 1);  // the byte past a piece: the read that finds the end
    populate(read->body);
    post_part(read);  // a body in memory is read at once, not a main-loop turn later
}

gboolean GtkDesktop::post_part(gpointer data) {
    auto* read = static_cast<PostRead*>(data);
    GError* err = nullptr;
    // Part after part while there is something to read, up to a turn's share: a piece of a file
    // and its end are read here, with no turn of the main loop between its parts.
    const std::size_t turn_end = read->body.size() + kPostTurn;
    gssize n = 0;
    do n = read->read_part(&err);
    while (n > 0 && read->body.size() < turn_end && read->body.size() <= kMaxPostBody);
    if (n < 0 && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
        g_clear_error(&err);
        n = 1;  // read on once there is something
    }
    if (n > 0 && read->body.size() <= kMaxPostBody) {
        read->read_later();
        return G_SOURCE_REMOVE;
    }
    if (err || n > 0) {
        std::unique_ptr<PostRead> done(read);
        const GtkWebWindow* w = read->desktop->window_.get();
        finish_post(read->request, w ? w->page.origin : "", err ? 400 : 413, err ? "the body could not be read" : "too large");
        if (err) g_error_free(err);
        return G_SOURCE_REMOVE;
    }
    read->desktop->post_read(read);
    return G_SOURCE_REMOVE;
}

void GtkDesktop::post_read(PostRead* read) {
    std::unique_ptr<PostRead> done(read);
    GtkWebWindow* w = window_ && window_->alive() ? window_.get() : nullptr;
    if (!w || !w->events.post) return finish_post(read->request, w ? w->page.origin : "", 403, "not allowed");
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(read->request);
    PagePost post{std::move(read->path),
                  [headers](const char* name) -> std::optional<std::string> {
                      const char* v = headers ? soup_message_headers_get_one(headers, name) : nullptr;
                      if (!v) return std::nullopt;
                      return std::string(v);
                  },
                  std::move(read->body)};
    upload_times::mark("shell-post-read", post.path);
    std::optional<std::string> refused = w->events.post(*w, std::move(post));
    finish_post(read->request, w->page.origin, refused ? 403 : 204, refused.value_or(""));
}

void GtkDesktop::serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    std::string path = parsed ? g_uri_get_path(parsed) : "/";
    if (parsed) g_uri_unref(parsed);
    if (g_strcmp0(webkit_uri_scheme_request_get_http_method(request), "POST") == 0)
        return self->receive_post(request, std::move(path));
    std::optional<Asset> asset;
    if (self->window_ && self->window_->events.serve) asset = self->window_->events.serve(host, path);
    if (!asset) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    auto* owned = new Asset(std::move(*asset));
    GInputStream* stream =
        g_memory_input_stream_new_from_data(owned->body.data(), static_cast<gssize>(owned->body.size()), nullptr);
    g_object_set_data_full(G_OBJECT(stream), "orvik-body", owned, [](gpointer p) { delete static_cast<Asset*>(p); });
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->body.size()));
    webkit_uri_scheme_response_set_content_type(resp, owned->mime.c_str());
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", owned->mime.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", self->window_->page.origin.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    for (const auto& [name, value] : owned->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

gboolean GtkDesktop::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No second window is ever made: the shell decides what happens to the link.
        webkit_policy_decision_ignore(decision);
        if (uri && self->window_ && self->window_->events.new_window) self->window_->events.new_window(uri);
        return TRUE;
    }
    // A file the page offers becomes a download, never a page shown in the window.
    if (self->window_ && page_download_address(self->window_->page, uri)) {
        if (self->window_->events.download) webkit_policy_decision_download(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // The window and every frame in it stay on the app's own origin.
    if (self->window_ && on_origin(self->window_->page, uri))
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

namespace {

// The text of a page message. The page posts its messages as JSON text, taken here as it is;
// anything else the page posts is written as JSON first.
std::string message_text(JSCValue* value) {
    gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    std::string message = text ? text : "";
    g_free(text);
    return message;
}

// The largest file the page may offer: what goes past it is cancelled.
constexpr guint64 kMaxPageDownload = 512ull * 1024 * 1024;

// One download the page offered. WebKit writes it into a private folder of its own; once it
// has finished, the bytes are handed on and the folder goes.
struct PageDownload {
    GtkDesktop* desktop;
    std::string name;
    std::string folder;  // made 0700 for this download alone
    guint64 received = 0;
    bool failed = false;
};

void remove_folder(const std::string& folder) {
    if (folder.empty()) return;
    if (GDir* dir = g_dir_open(folder.c_str(), 0, nullptr)) {
        while (const char* entry = g_dir_read_name(dir)) (void)g_unlink((folder + "/" + entry).c_str());
        g_dir_close(dir);
    }
    (void)g_rmdir(folder.c_str());
}

// The finished file, when it is a regular file within the limit.
std::optional<std::string> read_download(const std::string& path) {
    int fd = g_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<guint64>(st.st_size) <= kMaxPageDownload) {
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done == bytes.size()) out = std::move(bytes);
    }
    close(fd);
    return out;
}

}  // namespace

void GtkDesktop::download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    GtkWebWindow* w = self->window_ && self->window_->alive() ? self->window_.get() : nullptr;
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    // Only what the app's page offered itself; nothing else is fetched to disk.
    if (!w || !w->events.download || webkit_download_get_web_view(download) != w->view ||
        !page_download_address(w->page, uri)) {
        webkit_download_cancel(download);
        return;
    }
    auto* job = new PageDownload{self, {}, {}, 0, false};
    g_object_set_data_full(G_OBJECT(download), "orvik-page-download", job,
                           [](gpointer p) { delete static_cast<PageDownload*>(p); });
    webkit_download_set_allow_overwrite(download, FALSE);
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer p) -> gboolean {
                         auto* job = static_cast<PageDownload*>(p);
                         job->name = suggested ? suggested : "";
                         gchar* folder = g_dir_make_tmp("orvik-download-XXXXXX", nullptr);
                         if (!folder) {
                             job->failed = true;
                             webkit_download_cancel(d);
                             return TRUE;
                         }
                         job->folder = folder;
                         g_free(folder);
                         gchar* target = g_filename_to_uri((job->folder + "/download").c_str(), nullptr, nullptr);
                         webkit_download_set_destination(d, target);
                         g_free(target);
                         return TRUE;
                     }),
                     job);
    g_signal_connect(download, "received-data", G_CALLBACK(+[](WebKitDownload* d, guint64 length, gpointer p) {
                         auto* job = static_cast<PageDownload*>(p);
                         job->received += length;
                         if (job->received > kMaxPageDownload && !job->failed) {
                             job->failed = true;
                             webkit_download_cancel(d);
                         }
                     }),
                     job);
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer p) {
                         static_cast<PageDownload*>(p)->failed = true;
                     }),
                     job);
    // After "failed" too.
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer p) {
                         auto* job = static_cast<PageDownload*>(p);
                         std::optional<std::string> bytes;
                         if (!job->failed && !job->folder.empty()) bytes = read_download(job->folder + "/download");
                         remove_folder(job->folder);
                         job->folder.clear();
                         if (bytes) job->desktop->download_finished(job->name, std::move(*bytes));
                     }),
                     job);
}

void GtkDesktop::download_finished(const std::string& name, std::string bytes) {
    if (window_ && window_->alive() && window_->events.download) window_->events.download(name, std::move(bytes));
}

WebWindow& GtkDesktop::open_window(const WindowSpec& spec, const PageSpec& page, WindowEvents events) {
    if (!web_context_) make_context(page);
    window_ = std::make_unique<GtkWebWindow>(spec.label, page, std::move(events));
    GtkWebWindow* w = window_.get();

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, page.handler.c_str(), nullptr);
    g_signal_connect(ucm, ("script-message-with-reply-received::" + page.handler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                         auto* win = static_cast<GtkWebWindow*>(data);
                         HandOver scope(value);  // what is answered while the message is handled
                         auto answer = main_thread_reply(std::make_unique<ScriptReply>(reply));
                         if (win->events.message) win->events.message(*win, message_text(value), std::move(answer));
                         return TRUE;
                     }),
                     w);
    const char* allow[] = {page.script_pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(page.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    if (page.bare_echo) {
        // The bare message round trip, for comparison in benchmarks.
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "orvik_echo", nullptr);
        g_signal_connect(ucm, "script-message-with-reply-received::orvik_echo",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer) -> gboolean {
                             webkit_script_message_reply_return_value(reply, value);
                             return TRUE;
                         }),
                         nullptr);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    if (page.developer_extras) webkit_settings_set_enable_developer_extras(settings, TRUE);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                              ucm, "settings", settings, "is-controlled-by-automation",
                                              page.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), spec.width, spec.height);
    gtk_window_set_role(GTK_WINDOW(win), spec.label.c_str());
    // Client-side title bar: the window buttons and the menu, no title text drawn.
    w->header = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(w->header), TRUE);
    if (spec.hidden_title) gtk_header_bar_set_custom_title(GTK_HEADER_BAR(w->header), gtk_label_new(nullptr));
    gtk_window_set_titlebar(GTK_WINDOW(win), w->header);
    // After the title bar: setting it re-creates the window, whose name would then be the
    // program's ("orvik") in window lists and task switchers.
    gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    w->win = GTK_WINDOW(win);
    w->view = view;

    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;
                     }),
                     nullptr);
    // window.close() of the page, or the end of an automation session: no request to ask about.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         static_cast<GtkWebWindow*>(data)->destroy();
                     }),
                     w);
    // A close request (the button, Alt+F4, the menu): the shell may hold it back for the page.
    g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* self = static_cast<GtkWebWindow*>(data);
                         return self->events.close_requested && self->events.close_requested() ? TRUE : FALSE;
                     }),
                     w);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
                         auto* self = static_cast<GtkWebWindow*>(data);
                         if (ev == WEBKIT_LOAD_STARTED && self->events.load_started) self->events.load_started();
                     }),
                     w);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                         log::line("web process ended; reloading the page");
                         webkit_web_view_reload(v);
                     }),
                     nullptr);
    g_signal_connect(win, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* ev, gpointer data) -> gboolean {
                         static_cast<GtkWebWindow*>(data)->window_state = ev->new_window_state;
                         return FALSE;
                     }),
                     w);
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<GtkWebWindow*>(data);
                         self->win = nullptr;
                         self->view = nullptr;
                         self->header = nullptr;
                         self->menubar = nullptr;
                         if (self->events.gone) self->events.gone();
                     }),
                     w);

    webkit_web_view_load_uri(view, page.start_url.c_str());
    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
    return *w;
}

void GtkDesktop::menu_activated(const MenuItem& item) {
    GtkWebWindow* w = window_ && window_->alive() ? window_.get() : nullptr;
    switch (item.role) {
        case MenuRole::Custom:
            if (window_ && window_->events.menu_item) window_->events.menu_item(item.id);
            break;
        case MenuRole::About: {
            const AboutMetadata meta = item.about.value_or(AboutMetadata{});
            GtkWidget* dlg = gtk_about_dialog_new();
            gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dlg), meta.name.c_str());
            gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dlg), meta.version.c_str());
            if (meta.copyright) gtk_about_dialog_set_copyright(GTK_ABOUT_DIALOG(dlg), meta.copyright->c_str());
            if (GList* icons = gtk_window_get_default_icon_list()) {
                gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(dlg), GDK_PIXBUF(icons->data));
                g_list_free(icons);
            }
            if (w) gtk_window_set_transient_for(GTK_WINDOW(dlg), w->win);
            gtk_dialog_run(GTK_DIALOG(dlg));
            gtk_widget_destroy(dlg);
            break;
        }
        case MenuRole::Hide:
        case MenuRole::Minimize:
            if (w) gtk_window_iconify(w->win);
            break;
        case MenuRole::Quit:
            // Quitting closes the window, so it asks as closing does: a page that holds the
            // close back decides, and closes the window itself, which ends the app.
            if (w && w->events.close_requested && w->events.close_requested()) break;
            quit();
            break;
        case MenuRole::CloseWindow:
            if (w) w->close();
            break;
        case MenuRole::Undo: if (w) w->edit(WEBKIT_EDITING_COMMAND_UNDO); break;
        case MenuRole::Redo: if (w) w->edit(WEBKIT_EDITING_COMMAND_REDO); break;
        case MenuRole::Cut: if (w) w->edit(WEBKIT_EDITING_COMMAND_CUT); break;
        case MenuRole::Copy: if (w) w->edit(WEBKIT_EDITING_COMMAND_COPY); break;
        case MenuRole::Paste: if (w) w->edit(WEBKIT_EDITING_COMMAND_PASTE); break;
        case MenuRole::SelectAll: if (w) w->edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case MenuRole::FullScreen:
            if (w) w->toggle_fullscreen();
            break;
        case MenuRole::Maximize:
            if (w) w->toggle_maximize();
            break;
        default:
            break;
    }
}

std::expected<void, std::string> GtkDesktop::set_menu(WebWindow& window, const MenuBar& menu) {
    auto* w = window_.get();
    if (!w || &window != w || !w->alive() || !w->header) return std::unexpected(std::string("no main window for the menu"));
    GtkAccelGroup* accel = gtk_accel_group_new();
    GtkWidget* bar = gtk_menu_bar_new();
    gtk_widget_set_name(bar, "orvik-menubar");
    for (const auto& sub : desktop_menu(menu).submenus) {
        GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
        GtkWidget* m = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(m), accel);
        for (const auto& item : sub.items) {
            if (item.role == MenuRole::Separator) {
                gtk_menu_shell_append(GTK_MENU_SHELL(m), gtk_separator_menu_item_new());
                continue;
            }
            std::string title = item.title.empty() ? role_title(item.role) : item.title;
            GtkWidget* mi = item.title.empty() ? gtk_menu_item_new_with_mnemonic(title.c_str())
                                               : gtk_menu_item_new_with_label(title.c_str());
            gtk_widget_set_sensitive(mi, item.enabled);
            if (!item.id.empty()) gtk_widget_set_name(mi, item.id.c_str());
            g_signal_connect_data(
                mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    auto* a = static_cast<MenuAction*>(data);
                    a->desktop->menu_activated(a->item);
                }),
                new MenuAction{this, item}, [](gpointer p, GClosure*) { delete static_cast<MenuAction*>(p); },
                GConnectFlags(0));
            // Edit shortcuts stay with the webview (no Ctrl+C/V/X/A/Z accelerators here).
            if (item.role == MenuRole::Quit)
                gtk_widget_add_accelerator(mi, "activate", accel, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
            else if (item.role == MenuRole::FullScreen)
                gtk_widget_add_accelerator(mi, "activate", accel, GDK_KEY_F11, GdkModifierType(0), GTK_ACCEL_VISIBLE);
            gtk_menu_shell_append(GTK_MENU_SHELL(m), mi);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), m);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    gtk_window_add_accel_group(w->win, accel);
    g_object_unref(accel);
    if (w->menubar) gtk_widget_destroy(w->menubar);
    w->menubar = bar;
    gtk_header_bar_pack_start(GTK_HEADER_BAR(w->header), bar);
    gtk_widget_show_all(bar);
    return {};
}

}  // namespace

std::unique_ptr<Desktop> make_desktop() { return std::make_unique<GtkDesktop>(); }

}  // namespace orvik::platform::gtk

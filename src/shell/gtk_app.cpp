// The GTK / WebKitGTK shell: main window and webview, the "app" scheme, the command bridge,
// deliveries to the page, built-in plug-ins, the menu bar and the event loop.
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "core/env.hpp"
#include "core/log.hpp"
#include "platform/linux/services.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/delivery.hpp"
#include "shell/invoke_key.hpp"

namespace orvik::shell {

// Joins the three numbers with dots: 1, 4 and 0 give "1.4.0".
std::string SemVer::to_string() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

namespace {

// Must stay equal to the scheme part of the non-development kOrigin below, because serve_asset is
// registered under this name and the page is loaded from that origin.
constexpr char kScheme[] = "app";
#ifdef ORVIK_DEV_SERVER
constexpr char kOrigin[] = "http://127.0.0.1:5173";  // the page's development server
// WebKit's user-script patterns carry no port; the script checks the whole origin itself.
constexpr char kScriptPattern[] = "http://127.0.0.1/*";
#else
// The host part matters too: serve_asset answers nothing but "localhost" and turns other hosts
// into a not-found error.
constexpr char kOrigin[] = "app://localhost";
constexpr char kScriptPattern[] = "app://localhost/*";
#endif
// Used three times: to register the message handler, as the detail of its signal, and as the
// property name under window.webkit.messageHandlers in the bridge script. All three have to agree
// or page calls go nowhere.
constexpr char kHandler[] = "orvik";

bool is_app_uri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    return u == kOrigin || u.rfind(std::string(kOrigin) + "/", 0) == 0;
}

// Picks the directory for the webview's data and cache. An explicit ORVIK_DATA_DIR wins and is
// used without the identifier; then an absolute XDG_DATA_HOME; then .local/share under the home
// directory, or under /tmp if there is no home.
std::filesystem::path webview_data_root(const std::string& identifier) {
    if (auto d = env::get("ORVIK_DATA_DIR"); d && !d->empty()) return std::filesystem::path(*d) / "webview";
    // The XDG base directory rules say a relative path is to be ignored, hence the check for a
    // leading slash. An empty value falls through in the same way.
    if (auto x = env::get("XDG_DATA_HOME"); x && !x->empty() && (*x)[0] == '/')
        return std::filesystem::path(*x) / identifier / "webview";
    const char* home = g_get_home_dir();
    return std::filesystem::path(home ? home : "/tmp") / ".local" / "share" / identifier / "webview";
}

}  // namespace

// Declared ahead of its definition because GtkApp and Builder::Impl refer to each other: Impl
// holds a GtkApp by value, and GtkApp holds a reference back to Impl.
class GtkApp;

// One answer handle per page call; answered once, on the main thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* ctx;
    // Set by the first answer. Atomic because responders can be called from worker threads, as the
    // flood test does, so two answers may race.
    std::atomic<bool> answered{false};
    // Takes its own reference on both objects, since the answer may come long after the signal
    // handler that received them has returned. The destructor gives both back.
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), ctx(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
    }
};

// Sends one answer to the page from whichever thread calls it. The exchange lets the first caller
// through and drops later ones, so a handler that answers twice does no harm to the reply handle.
// Envelope building and all JavaScriptCore calls happen inside the callback, on the thread that
// runs the default main context.
static void answer_on_main(std::shared_ptr<PendingReply> pending, Reply r) {
    if (pending->answered.exchange(true)) return;
    struct Job {
        std::shared_ptr<PendingReply> pending;
        Reply reply;
    };
    // Owned by the source: the destroy notifier at the end of the call deletes it after the
    // callback has run, so the callback itself must not free it.
    auto* job = new Job{std::move(pending), std::move(r)};
    // GLib runs the callback at once if the caller already owns the default main context, and
    // otherwise queues it there. Answers given inside a main-thread handler are therefore sent
    // before respond returns, which the window "close" command relies on.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            // JSON text, parsed by the page: a script object would lose its member order.
            std::string text = envelope_text(j->reply);
            // The value has to be made in the context the message came from, which is why
            // PendingReply keeps ctx.
            JSCValue* v = jsc_value_new_string(j->pending->ctx, text.c_str());
            webkit_script_message_reply_return_value(j->pending->reply, v);
            g_object_unref(v);
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
}

// Copies of the returned responder share one PendingReply, and with it the answered flag. That is
// why on_script_message can hand a copy to a handler and still use its own copy for a rejection.
static Responder make_responder(std::shared_ptr<PendingReply> pending) {
    return [pending](Reply r) { answer_on_main(pending, std::move(r)); };
}

// A failed reply whose payload is the error text as a JSON string.
static Reply reject(std::string text) { return Reply{false, Json(std::move(text))}; }

// Handle for the main window that outlives the GTK window. After gone() the two pointers are null,
// and the operations that return std::expected report "window closed" instead of touching a
// destroyed widget. The object itself stays in Impl::main, so holders of the pointer must go by
// alive() or the returned error.
class GtkWindowHandle final : public Window {
public:
    GtkWindowHandle(std::string label, GtkWindow* win, WebKitWebView* view, std::shared_ptr<DeliveryHub> hub)
        : label_(std::move(label)), win_(win), view_(view), hub_(std::move(hub)) {}
    const std::string& label() const override { return label_; }
    std::expected<void, std::string> set_focus() override {
        if (!alive()) return std::unexpected(std::string("window closed"));
        gtk_window_present(win_);
        // Presenting raises the window; the webview also needs the keyboard focus so that typing
        // goes to the page and not to a title bar widget.
        gtk_widget_grab_focus(GTK_WIDGET(view_));
        return {};
    }
    std::expected<void, std::string> unminimize() override {
        if (!alive()) return std::unexpected(std::string("window closed"));
        gtk_window_deiconify(win_);
        return {};
    }
    std::expected<void, std::string> show() override {
        if (!alive()) return std::unexpected(std::string("window closed"));
        gtk_widget_show(GTK_WIDGET(win_));
        return {};
    }
    std::expected<void, std::string> emit(std::string_view event, const Json& payload) override {
        if (!alive()) return std::unexpected(std::string("window closed"));
        // Hands over to the hub; the script call that reaches the page is made later by
        // Impl::flush.
        hub_->emit(event, payload);
        return {};
    }
    bool alive() const { return win_ != nullptr; }
    // Called from the window's "destroy" signal. Clearing the pointers first makes alive() false,
    // and closing the hub stops deliveries for code that still shares it.
    void gone() {
        win_ = nullptr;
        view_ = nullptr;
        hub_->close();
    }
    GtkWindow* gtk() const { return win_; }
    WebKitWebView* view() const { return view_; }
    DeliveryHub& hub() { return *hub_; }
    // Last state bits reported by the window-state-event signal. Zero until the first event, so a
    // query made before then reads as neither full screen nor minimised.
    GdkWindowState state = GdkWindowState(0);

private:
    std::string label_;
    GtkWindow* win_;
    WebKitWebView* view_;
    std::shared_ptr<DeliveryHub> hub_;
};

// The view of the application that plug-ins, the setup hook and the menu handler receive. It holds
// no state of its own: each method works on the Builder::Impl it refers to, which contains it and
// so lives as long.
class GtkApp final : public AppHandle {
public:
    explicit GtkApp(Builder::Impl& b) : b_(b) {}
    Window* get_webview_window(std::string_view label) override;
    std::expected<void, std::string> set_menu(const MenuBar& menu) override;
    const AppContext& context() const override;
    StateRegistry& state() override;
    platform::Services& platform() override;
    void close_webviews() override;

    Builder::Impl& b_;
};

// All state of the running application. Signal handlers, idle callbacks and the scheme handler get
// a raw pointer to it, so it must stay at one address and outlive the main loop; the Builder's
// unique_ptr provides that while run is executing.
struct Builder::Impl {
    // Made once per Builder. bridge_script puts it into the page and on_script_message requires it
    // back with each call.
    std::string key = generate_invoke_key();
    std::vector<Plugin> plugins;
    MenuEventHandler menu_handler;
    CommandHandler command_handler;
    SetupHook setup_hook;
    StateRegistry state;
    platform::gtk::GtkServices services;
    AppContext ctx;
    // Built while Impl is still being constructed, which works because GtkApp's constructor merely
    // stores the reference.
    GtkApp app{*this};
    std::vector<std::string> argv;
    // Turned on by the --automation argument, which is looked at in test builds alone.
    bool automation = false;
    // Tells the window's "destroy" handler to leave the main loop running; set by close_webviews.
    bool closing_for_restart = false;

    WebKitWebContext* web_context = nullptr;
    // Null until create_main_window has run, and still set after the window is destroyed. Code
    // that needs the widgets therefore tests both main and main->alive().
    std::unique_ptr<GtkWindowHandle> main;
    // The title bar and the current menu bar inside it. Both are borrowed pointers: GTK's
    // container hierarchy owns the widgets, so they are not to be used once the window is gone.
    GtkWidget* header = nullptr;
    GtkWidget* menubar = nullptr;

    void start();
    void create_main_window(const WindowConfig& wc);
    void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void handle_plugin(const std::string& cmd, Json args, ChannelPtr channel, Responder respond);
    void builtin_app(const std::string& c, const Json& args, const Responder& respond);
    void builtin_event(const std::string& c, const Json& args, const Responder& respond);
    void builtin_window(const std::string& c, const Json& args, const Responder& respond);
#ifdef ORVIK_TEST_BUILD
    void builtin_test(const std::string& c, const Json& args, ChannelPtr channel, const Responder& respond);
#endif
    void flush();
};

// Finds the main window by its exact label, with no globbing. Gives nullptr for another label,
// before the window exists and after it has been destroyed.
Window* GtkApp::get_webview_window(std::string_view label) {
    if (b_.main && b_.main->alive() && b_.main->label() == label) return b_.main.get();
    return nullptr;
}
const AppContext& GtkApp::context() const { return b_.ctx; }
StateRegistry& GtkApp::state() { return b_.state; }
platform::Services& GtkApp::platform() { return b_.services; }
void GtkApp::close_webviews() {
    // Must come before the destroy below: the "destroy" signal is emitted inside that call, and
    // without the flag its handler would quit the main loop while the caller still has work to do.
    b_.closing_for_restart = true;
    if (b_.main && b_.main->alive()) gtk_widget_destroy(GTK_WIDGET(b_.main->gtk()));
    if (b_.web_context) {
        g_object_unref(b_.web_context);  // ends the web and network processes
        // Makes a second call harmless, as the context reference is given up once.
        b_.web_context = nullptr;
    }
}

// ---- builder ----

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;
Builder& Builder::plugin(Plugin p) {
    impl_->plugins.push_back(std::move(p));
    return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler h) {
    impl_->menu_handler = std::move(h);
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler h) {
    impl_->command_handler = std::move(h);
    return *this;
}
Builder& Builder::setup(SetupHook h) {
    impl_->setup_hook = std::move(h);
    return *this;
}
StateRegistry& Builder::state() { return impl_->state; }
platform::Services& Builder::platform() { return impl_->services; }

// Runs the application until gtk_main_quit and then returns 0. Without a display it prints an
// error and aborts, so a caller cannot recover from that by the return value.
int Builder::run(AppContext context, int argc, char** argv) {
    Impl& s = *impl_;
    s.ctx = std::move(context);
    // Copied before gtk_init_check, which removes the options GTK recognises from argc and argv.
    // The stored list is the full original command line, program name included.
    for (int i = 0; i < argc; ++i) s.argv.emplace_back(argv[i]);
#ifdef ORVIK_TEST_BUILD
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") s.automation = true;
#endif
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "error while running application: cannot open display\n");
        std::abort();
    }
    // Windows and callbacks are set up first; the setup hook queued by start runs once gtk_main
    // begins to dispatch.
    s.start();
    gtk_main();
    return 0;
}

// ---- scheme ----

static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* s = static_cast<Builder::Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    std::string path = parsed ? g_uri_get_path(parsed) : "/";
    if (parsed) g_uri_unref(parsed);
    const AssetEntry* entry = host == "localhost" ? resolve_asset(s->ctx.assets, path) : nullptr;
    std::optional<std::string> body = entry ? brotli_decompress(entry->data) : std::nullopt;
    if (!body) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    std::string mime(mime_type_for(entry->path));
    // The memory stream does not copy its bytes, so the body is put on the heap and tied to the
    // stream a few lines down. WebKit may read it after this function has returned, and it is
    // deleted when the last stream reference goes.
    auto* owned = new std::string(std::move(*body));
    GInputStream* stream =
        g_memory_input_stream_new_from_data(owned->data(), static_cast<gssize>(owned->size()), nullptr);
    g_object_set_data_full(G_OBJECT(stream), "orvik-body", owned, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
    webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    // Not released here: webkit_uri_scheme_response_set_http_headers takes ownership. The response
    // and the stream, in contrast, are still ours and are unreferenced at the end.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin);
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

// ---- policy ----

static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    // Has to be settled before the cast below, because a response decision is not a navigation
    // decision object.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // New-window links go to the system browser; no second window is ever made.
        if (uri && link_opener_allows(uri)) (void)platform::gtk::open_uri(uri);
        // Ignored whether or not the link was opened, so the request has no effect inside the
        // webview. A URI that link_opener_allows turns down is simply dropped.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // The window and every frame in it stay on the app's own origin.
    if (is_app_uri(uri))
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    // TRUE tells WebKit that the decision has been made here and that its default handling should
    // not run.
    return TRUE;
}

// A null result makes WebKit give up on the new view, which covers window requests that get past
// the policy handler.
static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- start ----

static std::string bridge_script(const std::string& key) {
    // Returns before the key is exposed if this is a frame or another origin. The drag listener
    // runs in the capture phase, so it sees the press before the page's own handlers. A first
    // press has detail 1 and starts a drag; the second of a double click has detail 2 and toggles
    // maximise. Presses on buttons, links and fields inside the region are left alone.
    return "(function(){if(window.top!==window||location.origin!==" + dump_compact(Json(kOrigin)) + ")return;"
           "var post=window.webkit.messageHandlers." +
           std::string(kHandler) +
           ";window.__ORVIK_IPC__={key:" + dump_compact(Json(key)) +
           ",post:function(message){return post.postMessage(message);},"
           "pending:[],deliver:function(batch){this.pending.push(batch);}};"
           // The page marks its own title bar: dragging it moves the window, a double click zooms.
           "var ipc=window.__ORVIK_IPC__;"
           "document.addEventListener('mousedown',function(e){"
           "if(e.button!==0||!(e.target instanceof Element))return;"
           "if(!e.target.closest('[data-orvik-drag-region]'))return;"
           "if(e.target.closest('button,a,input,textarea,select,[role=button],[contenteditable]'))return;"
           "post.postMessage({key:ipc.key,cmd:e.detail===2?'plugin:window|internal_toggle_maximize':"
           "'plugin:window|start_dragging',args:{}});},true);})();";
}

// Prepares everything the main loop needs, in an order that matters: the web context and its
// scheme before any view is made, plug-ins attached before the windows, and the setup hook last.
void Builder::Impl::start() {
    services.set_emitter([this](std::string_view event, const Json& payload) {
        // Any thread: the hub locks itself and drops events once the window is gone.
        if (main) main->hub().emit(event, payload);
    });

    auto root = webview_data_root(ctx.config.identifier);
    std::error_code ec;
    // Takes an error code so that a directory that cannot be created does not throw; start-up goes
    // on.
    std::filesystem::create_directories(root, ec);
    std::string data_dir = (root / "data").string(), cache_dir = (root / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(manager);
    // The context keeps its own reference to the manager.
    g_object_unref(manager);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Hands this to serve_asset for the life of the context. It must be registered before
    // create_main_window loads the first URL in this scheme.
    webkit_web_context_register_uri_scheme(web_context, kScheme, serve_asset, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context);
    // Custom schemes are not treated as secure contexts by default, so page features limited to
    // secure contexts need this registration. The next line lets CORS requests to the scheme
    // through, which goes with the Access-Control-Allow-Origin header serve_asset sends.
    webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);

    if (automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                             auto* self = static_cast<Builder::Impl*>(data);
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, self->ctx.package.name.c_str());
                             webkit_application_info_set_version(info, self->ctx.config.version.major,
                                                                 self->ctx.config.version.minor,
                                                                 self->ctx.config.version.patch);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             // An automation session asks for a view to drive. It gets the
                             // existing main view, which was created with
                             // is-controlled-by-automation set, and null if the window is gone.
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                                  auto* s = static_cast<Builder::Impl*>(d);
                                                  return s->main && s->main->alive() ? s->main->view() : nullptr;
                                              }),
                                              self);
                         }),
                         this);
    }

    if (!ctx.default_icon_rgba.empty()) {
        // The pixbuf uses this buffer without copying it, so a heap copy goes along with a
        // callback that deletes it. The size is the edge length of a square RGBA image with rows
        // of n * 4 bytes: for 32 that is 128 bytes per row and 4096 bytes in all, which the data
        // must match.
        auto* pixels = new std::vector<std::uint8_t>(ctx.default_icon_rgba);
        int n = ctx.default_icon_size;
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(
            pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, n, n, n * 4,
            [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, pixels);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }

    // Runs before any window exists, so get_webview_window gives nullptr during attach and
    // set_menu fails. Work that needs the window belongs in the setup hook.
    for (auto& p : plugins)
        if (p.attach) p.attach(app);

    for (const auto& wc : ctx.config.windows) create_main_window(wc);

    // Deferred to the running main loop, when the windows have been created and the hook may use
    // them or install a menu. A hook that returns an error ends the process with abort.
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* self = static_cast<Builder::Impl*>(data);
            if (self->setup_hook) {
                auto r = self->setup_hook(self->app);
                if (!r) {
                    std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
                    std::abort();
                }
            }
            return G_SOURCE_REMOVE;
        },
        this);
}

// Builds the webview and its window, connects the signals and starts the first load. The message
// handler and the bridge script are in place before the load, since the script is injected at
// document start and would otherwise miss the first page.
void Builder::Impl::create_main_window(const WindowConfig& wc) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler, nullptr);
    g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                         static_cast<Builder::Impl*>(data)->on_script_message(value, reply);
                         return TRUE;
                     }),
                     this);
    std::string src = bridge_script(key);
    // WebKit expects a list that ends with a null pointer. The pattern limits injection by URL;
    // the script then checks the exact origin as well.
    const char* allow[] = {kScriptPattern, nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
#ifdef ORVIK_TEST_BUILD
    // The bare message round trip, for comparison in benchmarks.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "orvik_echo", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::orvik_echo",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer) -> gboolean {
                         webkit_script_message_reply_return_value(reply, value);
                         return TRUE;
                     }),
                     nullptr);
#endif

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
#ifdef ORVIK_TEST_BUILD
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    // web-context, user-content-manager and is-controlled-by-automation can be set at construction
    // alone, which is why the view is made with g_object_new. The view then holds its own
    // references to settings and ucm, so ours are dropped right after.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                              ucm, "settings", settings, "is-controlled-by-automation",
                                              automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), wc.width, wc.height);
    gtk_window_set_role(GTK_WINDOW(win), wc.label.c_str());
    // Client-side title bar: the window buttons and the menu, no title text drawn.
    header = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
    // An empty label as custom title stops the header bar from drawing the window title, while the
    // title set below remains visible to the desktop.
    if (wc.hidden_title) gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header), gtk_label_new(nullptr));
    gtk_window_set_titlebar(GTK_WINDOW(win), header);
    // After the title bar: setting it re-creates the window, whose name would then be the
    // program's ("orvik") in window lists and task switchers.
    gtk_window_set_title(GTK_WINDOW(win), wc.title.c_str());
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

    // The hub calls this when it has something to send. Going through the main loop moves the work
    // to the main thread, since events may be emitted from others. Default priority puts
    // deliveries ahead of GTK's redraw work, which a plain g_idle_add would not.
    auto hub = DeliveryHub::create([this] {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                static_cast<Builder::Impl*>(data)->flush();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    });
    // Set before the signals are connected and the page is loaded, because those handlers reach
    // the window and its hub through main.
    main = std::make_unique<GtkWindowHandle>(wc.label, GTK_WINDOW(win), view, hub);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    // window.close() of the page, or the end of an automation session.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         auto* self = static_cast<Builder::Impl*>(data);
                         if (self->main && self->main->alive()) gtk_window_close(self->main->gtk());
                     }),
                     this);
    // The hub lives as long as the window while pages come and go. It is told at the start of each
    // load, reloads after a web process crash included, that the previous page is over.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
                         auto* self = static_cast<Builder::Impl*>(data);
                         if (ev == WEBKIT_LOAD_STARTED && self->main) self->main->hub().reset_page();
                     }),
                     this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                         log::line("web process ended; reloading the page");
                         webkit_web_view_reload(v);
                     }),
                     nullptr);
    // Stores the bits for builtin_window and the full-screen menu item. Returning FALSE lets GTK's
    // own handling of the event continue.
    g_signal_connect(win, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* ev, gpointer data) -> gboolean {
                         auto* self = static_cast<Builder::Impl*>(data);
                         if (self->main) self->main->state = ev->new_window_state;
                         return FALSE;
                     }),
                     this);
    // Reached when the user closes the window, when the page or a menu item closes it, and from
    // close_webviews. In the last case the flag keeps the main loop alive; otherwise the loop ends
    // and run returns.
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<Builder::Impl*>(data);
                         if (self->main) self->main->gone();
                         if (!self->closing_for_restart) gtk_main_quit();
                     }),
                     this);

#ifdef ORVIK_DEV_SERVER
    std::string url = std::string(kOrigin) + "/";
#else
    std::string url = std::string(kOrigin) + "/" + (wc.url.empty() ? "index.html" : wc.url);
#endif
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
}

// ---- deliveries ----

void Builder::Impl::flush() {
    // The window may have been destroyed between the hub's request and this main-loop turn.
    if (!main || !main->alive()) return;
    auto batch = main->hub().take_batch();
    // Nothing to send, for instance because an earlier turn already took the waiting items.
    if (!batch) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    // The batch travels as a named argument and not as part of the script source, so its text
    // needs no escaping. The page receives it as a string.
    g_variant_dict_insert(&args, "batch", "s", batch->c_str());
    webkit_web_view_call_async_javascript_function(
        main->view(), "window.__ORVIK_IPC__.deliver(batch)", -1, g_variant_dict_end(&args), nullptr, nullptr,
        nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer) {
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
            if (v) g_object_unref(v);
            if (err) g_error_free(err);  // the page went away
        },
        nullptr);
}

// ---- the bridge ----

void Builder::Impl::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Made before the checks, so that each rejection below can be sent through it and the page's
    // promise is settled.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    Responder respond = make_responder(pending);
    // Only the app's own page in the main window reaches native code.
    if (!main || !main->alive() || !is_app_uri(webkit_web_view_get_uri(main->view()))) {
        respond(reject("invalid origin"));
        return;
    }
    // A value without a JSON form, such as undefined, gives null here. Parsing runs without
    // exceptions, so null and malformed text both end up as a non-object and are rejected by the
    // next check.
    gchar* text = jsc_value_to_json(value, 0);
    Json msg = text ? Json::parse(text, nullptr, false) : Json();
    g_free(text);
    if (!msg.is_object() || !msg.contains("key") || !msg["key"].is_string() ||
        !same_key(msg["key"].get_ref<const std::string&>(), key)) {
        respond(reject("invalid invoke key"));
        return;
    }
    // Looked at after the key, so a caller without the key learns nothing about the message
    // format.
    if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
        respond(reject("invalid invoke message"));
        return;
    }
    std::string cmd = msg["cmd"].get<std::string>();
    // Missing or non-object args become an empty object, so handlers can call contains on them
    // without testing the type first.
    Json args = msg.contains("args") && msg["args"].is_object() ? msg["args"] : Json::object();
    ChannelPtr channel;
    // Negative, fractional and string values open no channel; the call goes on with a null
    // channel, and a command that needs one has to test for it.
    if (msg.contains("channel") && msg["channel"].is_number_unsigned())
        channel = main->hub().open_channel(msg["channel"].get<std::uint64_t>());

    if (cmd.rfind("plugin:", 0) == 0) {
        handle_plugin(cmd, std::move(args), std::move(channel), std::move(respond));
        return;
    }
    // cmd and respond are copied, not moved, because both are needed on the next line. A handler
    // that returns false has not taken the command, and the page then gets the not-found error.
    Call call{cmd, std::move(args), std::move(channel), respond};
    if (!command_handler || !command_handler(std::move(call))) respond(reject(command_not_found(cmd)));
}

// Routes a "plugin:<name>|<command>" call. Its caller has already checked the page's origin, the
// key and that the window is alive, which is why main is used here without a test and the grant
// check is told that the page is local.
void Builder::Impl::handle_plugin(const std::string& cmd, Json args, ChannelPtr channel, Responder respond) {
    if (cmd == "plugin:channel|drop") {  // the bridge client's own housekeeping
        // An unusable id is passed over and still answered as success. This branch comes before
        // the grant check, so the command needs no entry in the grant.
        if (args.contains("id") && args["id"].is_number_unsigned()) main->hub().drop_channel(args["id"].get<std::uint64_t>());
        respond(Reply{true, nullptr});
        return;
    }
    if (!is_granted(ctx.config.grant, main->label(), true, cmd)) {
        respond(reject(not_allowed_by_acl(cmd)));
        return;
    }
    // In "plugin:window|is_focused" the bar is at 13, so the name is the 6 characters from 7,
    // "window", and the command is "is_focused". Without a bar the whole rest is the name and the
    // command is empty.
    std::size_t bar = cmd.find('|');
    std::string plugin = cmd.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    std::string c = bar == std::string::npos ? "" : cmd.substr(bar + 1);
    // Built-in names are tried first, so a registered plug-in called "app", "event" or "window" is
    // not reached.
    if (plugin == "app") return builtin_app(c, args, respond);
    if (plugin == "event") return builtin_event(c, args, respond);
    if (plugin == "window") return builtin_window(c, args, respond);
#ifdef ORVIK_TEST_BUILD
    if (plugin == "test") return builtin_test(c, args, channel, respond);
#endif
    // The first plug-in with this name and a handler gets the call. Moving args and channel inside
    // the loop is fine because the function returns straight after.
    for (auto& p : plugins) {
        if (p.name == plugin && p.handle) {
            p.handle(app, PluginCall{c, std::move(args), std::move(channel), respond});
            return;
        }
    }
    respond(reject(command_not_found(cmd)));
}

void Builder::Impl::builtin_app(const std::string& c, const Json&, const Responder& respond) {
    const auto& cfg = ctx.config;
    if (c == "version") return respond(Reply{true, cfg.version.to_string()});
    // The configured product name if there is one, otherwise the package name.
    if (c == "name") return respond(Reply{true, cfg.product_name.value_or(ctx.package.name)});
    if (c == "identifier") return respond(Reply{true, cfg.identifier});
    if (c == "shell_version") return respond(Reply{true, cfg.version.to_string()});
    if (c == "bundle_type") return respond(Reply{true, nullptr});
    if (c == "supports_multiple_windows") return respond(Reply{true, false});
    respond(reject(command_not_found("plugin:app|" + c)));
}

void Builder::Impl::builtin_event(const std::string& c, const Json& args, const Responder& respond) {
    auto event = args.contains("event") && args["event"].is_string() ? args["event"].get<std::string>() : "";
    // Tested before the command is looked at, so an unknown event command without an event name
    // gets this error and not the not-found one.
    if (event.empty()) return respond(reject("invalid args `event` for command `" + c + "`: expected a string"));
    Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    if (c == "listen") {
        // Queued events go out on a later main-loop turn, after this answer.
        return respond(Reply{true, main->hub().listen(event)});
    }
    // Answers success even if the id is missing or not an unsigned number; in that case no
    // listener is removed.
    if (c == "unlisten") {
        if (args.contains("id") && args["id"].is_number_unsigned())
            main->hub().unlisten(event, args["id"].get<std::uint64_t>());
        return respond(Reply{true, nullptr});
    }
    if (c == "emit") {
        main->hub().emit(event, payload);
        return respond(Reply{true, nullptr});
    }
    if (c == "emit_to") {
        // The target is a pattern for label_matches and defaults to this window's own label. With
        // the window "main", "ma*" delivers and "other" does not, but both are answered with
        // success.
        std::string target = args.contains("target") && args["target"].is_string() ? args["target"].get<std::string>()
                                                                                     : main->label();
        if (label_matches(target, main->label())) main->hub().emit(event, payload);
        return respond(Reply{true, nullptr});
    }
    respond(reject(command_not_found("plugin:event|" + c)));
}

// Answers the window queries and actions. It runs on the main thread within on_script_message,
// which has checked that the window is alive, so w is not null. Full-screen and minimised come
// from the cached state bits, the others are asked from GTK directly.
void Builder::Impl::builtin_window(const std::string& c, const Json&, const Responder& respond) {
    GtkWindow* w = main->gtk();
    GdkWindowState st = main->state;
    auto ok = [&](Json v) { respond(Reply{true, std::move(v)}); };
    if (c == "is_fullscreen") return ok((st & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (c == "is_maximized") return ok(gtk_window_is_maximized(w) != 0);
    if (c == "is_minimized") return ok((st & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (c == "is_focused") return ok(gtk_window_is_active(w) != 0);
    if (c == "is_visible") return ok(gtk_widget_get_visible(GTK_WIDGET(w)) != 0);
    if (c == "is_decorated") return ok(gtk_window_get_decorated(w) != 0);
    if (c == "is_resizable") return ok(gtk_window_get_resizable(w) != 0);
    // Fixed answers, not read from the window.
    if (c == "is_maximizable" || c == "is_minimizable" || c == "is_closable" || c == "is_enabled") return ok(true);
    if (c == "is_always_on_top") return ok(false);
    if (c == "title") return ok(std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : ""));
    if (c == "scale_factor") return ok(gtk_widget_get_scale_factor(GTK_WIDGET(w)));
    if (c == "inner_size" || c == "outer_size") {
        // GTK reports sizes in logical pixels, and the page is given device pixels: 800 by 600 at
        // scale 2 becomes 1600 by 1200.
        int sw = 0, sh = 0, scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
        gtk_window_get_size(w, &sw, &sh);
        Json j = Json::object();
        j["width"] = sw * scale;
        j["height"] = sh * scale;
        return ok(j);
    }
    if (c == "inner_position" || c == "outer_position") {
        int x = 0, y = 0;
        gtk_window_get_position(w, &x, &y);
        Json j = Json::object();
        j["x"] = x;
        j["y"] = y;
        return ok(j);
    }
    if (c == "theme") {
        // Must be a gboolean and not a bool: g_object_get writes a full int through the pointer.
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return ok(dark ? "dark" : "light");
    }
    // Sent by the bridge script on a double click in the drag region. Like the other plug-in
    // commands, it has to be in the grant to work.
    if (c == "internal_toggle_maximize") {
        if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
        else gtk_window_maximize(w);
        return ok(nullptr);
    }
    // Turns the result of a window operation into an answer, with the error text as the rejection.
    auto done = [&](std::expected<void, std::string> r) {
        if (r) respond(Reply{true, nullptr});
        else respond(reject(r.error()));
    };
    if (c == "set_focus") return done(main->set_focus());
    if (c == "show") return done(main->show());
    if (c == "unminimize") return done(main->unminimize());
    if (c == "start_dragging") {
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        int x = 0, y = 0;
        // Asks for the pointer's current root coordinates, since the page's message carries none.
        // The drag is then started for button 1, the button the bridge script filters for.
        if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
        return ok(nullptr);
    }
    if (c == "close") {
        // Answered first, because closing the window takes the page that waits for the answer with
        // it.
        respond(Reply{true, nullptr});
        gtk_window_close(w);
        return;
    }
    respond(reject(command_not_found("plugin:window|" + c)));
}

#ifdef ORVIK_TEST_BUILD
// Test-build hooks: a worker-thread flood on a channel, and a trivial echo.
void Builder::Impl::builtin_test(const std::string& c, const Json& args, ChannelPtr channel, const Responder& respond) {
    if (c == "echo") return respond(Reply{true, args.contains("value") ? args["value"] : Json(nullptr)});
    if (c == "flood") {
        if (!channel) return respond(reject("command plugin:test|flood missing required key onEvent"));
        std::uint64_t count = args.contains("count") && args["count"].is_number_unsigned()
                                  ? args["count"].get<std::uint64_t>() : 10000;
        // The thread holds its own copies of the channel and the responder, so both outlive this
        // call. Answering from the worker works because answer_on_main moves the reply to the main
        // thread.
        std::thread([channel, count, respond] {
            std::uint64_t sent = 0;
            for (std::uint64_t i = 0; i < count; ++i) {
                Json m = Json::object();
                m["n"] = i;
                // Counts the sends the channel accepted, so the answer can be lower than count.
                if (channel->send(m)) ++sent;
            }
            respond(Reply{true, sent});
        }).detach();
        return;
    }
    if (c == "bare_flood") {
        // The same number of items, as one bare batched script call per main-loop turn.
        std::uint64_t count = args.contains("count") && args["count"].is_number_unsigned()
                                  ? args["count"].get<std::uint64_t>() : 10000;
        std::string batch = "[";
        for (std::uint64_t i = 0; i < count; ++i) {
            if (i) batch += ',';
            // Builds the text by hand; for a count of 2 it is
            // [{"c":0,"m":{"n":0}},{"c":0,"m":{"n":1}}].
            batch += "{\"c\":0,\"m\":{\"n\":" + std::to_string(i) + "}}";
        }
        batch += "]";
        GVariantDict a;
        g_variant_dict_init(&a, nullptr);
        g_variant_dict_insert(&a, "batch", "s", batch.c_str());
        webkit_web_view_call_async_javascript_function(main->view(), "window.__orvikBenchBare(batch)", -1,
                                                       g_variant_dict_end(&a), nullptr, nullptr, nullptr, nullptr,
                                                       nullptr);
        return respond(Reply{true, count});
    }
    if (c == "emit") {
        std::string ev = args.contains("event") && args["event"].is_string() ? args["event"].get<std::string>() : "";
        services.emit_to_main(ev, nullptr);
        return respond(Reply{true, nullptr});
    }
    if (c == "clipboard") {
        // Through the platform services from a worker thread, as command bodies use them.
        std::string text = args.contains("text") && args["text"].is_string() ? args["text"].get<std::string>() : "";
        std::thread([this, text, respond] {
            auto w = services.clipboard_write(text);
            auto r = services.clipboard_read();
            Json out = Json::object();
            out["write"] = w.has_value();
            // Null stands for both a failed read and a clipboard without text.
            out["read"] = r && *r ? Json(**r) : Json(nullptr);
            respond(Reply{true, out});
        }).detach();
        return;
    }
    if (c == "menu") {
        std::string id = args.contains("id") && args["id"].is_string() ? args["id"].get<std::string>() : "";
        // Calls the handler as on_menu_activate would for a custom item with this id, without
        // needing a menu.
        if (menu_handler) menu_handler(app, id);
        return respond(Reply{true, nullptr});
    }
    respond(reject(command_not_found("plugin:test|" + c)));
}
#endif

// ---- menu ----

namespace {

// What a menu item needs when it is activated. The item is a copy, so the MenuBar passed to
// set_menu may go away; the signal connection owns the object and deletes it when the menu item is
// destroyed.
struct MenuAction {
    Builder::Impl* app;
    MenuItem item;
};

// Default titles for items that bring none. An underscore marks the next letter as the keyboard
// mnemonic, so set_menu creates these with the mnemonic constructor. Roles without a default title
// give an empty string.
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

}  // namespace

// Carries out one menu item by its role. Window and editing roles do nothing once the window is
// gone, while custom items and Quit still work.
static void on_menu_activate(GtkMenuItem*, gpointer data) {
    auto* a = static_cast<MenuAction*>(data);
    Builder::Impl& s = *a->app;
    GtkWindow* w = s.main && s.main->alive() ? s.main->gtk() : nullptr;
    WebKitWebView* v = w ? s.main->view() : nullptr;
    auto edit = [&](const char* command) {
        if (v) webkit_web_view_execute_editing_command(v, command);
    };
    switch (a->item.role) {
        case MenuRole::Custom:
            if (s.menu_handler) s.menu_handler(s.app, a->item.id);
            break;
        case MenuRole::About: {
            const AboutMetadata meta = a->item.about.value_or(AboutMetadata{});
            GtkWidget* dlg = gtk_about_dialog_new();
            gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dlg), meta.name.c_str());
            gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dlg), meta.version.c_str());
            if (meta.copyright) gtk_about_dialog_set_copyright(GTK_ABOUT_DIALOG(dlg), meta.copyright->c_str());
            // The list has to be freed, but the icons in it stay owned by GTK. The first one
            // serves as the logo.
            if (GList* icons = gtk_window_get_default_icon_list()) {
                gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(dlg), GDK_PIXBUF(icons->data));
                g_list_free(icons);
            }
            if (w) gtk_window_set_transient_for(GTK_WINDOW(dlg), w);
            // Runs a nested main loop until the dialog is closed, so page calls and deliveries are
            // still handled meanwhile.
            gtk_dialog_run(GTK_DIALOG(dlg));
            gtk_widget_destroy(dlg);
            break;
        }
        case MenuRole::Hide:
        case MenuRole::Minimize:
            if (w) gtk_window_iconify(w);
            break;
        case MenuRole::Quit:
            // Ends the main loop directly, without a close request to the window.
            gtk_main_quit();
            break;
        case MenuRole::CloseWindow:
            if (w) gtk_window_close(w);
            break;
        case MenuRole::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
        case MenuRole::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
        case MenuRole::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
        case MenuRole::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
        case MenuRole::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
        case MenuRole::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case MenuRole::FullScreen:
            if (w) {
                if (s.main->state & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(w);
                else gtk_window_fullscreen(w);
            }
            break;
        case MenuRole::Maximize:
            if (w) {
                if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
                else gtk_window_maximize(w);
            }
            break;
        default:
            break;
    }
}

// Builds a complete new menu bar and then swaps it for the old one, so it can be called again to
// change the menu. It fails without a live main window, for example from a plug-in's attach.
std::expected<void, std::string> GtkApp::set_menu(const MenuBar& menu) {
    Builder::Impl& s = b_;
    if (!s.main || !s.main->alive() || !s.header) return std::unexpected(std::string("no main window for the menu"));
    GtkAccelGroup* accel = gtk_accel_group_new();
    GtkWidget* bar = gtk_menu_bar_new();
    gtk_widget_set_name(bar, "orvik-menubar");
    for (const auto& sub : menu.submenus) {
        GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
        GtkWidget* m = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(m), accel);
        // Counts the top as a separator and stays true until an item is added, which also merges
        // runs. Separator, Copy, Separator, Services, Separator, Quit becomes Copy, Separator,
        // Quit: the first has nothing above it, and the third follows a separator once Services is
        // skipped.
        bool last_separator = true;  // no separator at the top
        for (const auto& item : sub.items) {
            // Services and Hide Others have no meaning on this desktop.
            if (item.role == MenuRole::Services || item.role == MenuRole::HideOthers) continue;
            if (item.role == MenuRole::Separator) {
                if (!last_separator) gtk_menu_shell_append(GTK_MENU_SHELL(m), gtk_separator_menu_item_new());
                last_separator = true;
                continue;
            }
            std::string title = item.title.empty() ? role_title(item.role) : item.title;
            // Built-in titles carry mnemonic underscores. Titles from the application are shown as
            // they are, so an underscore in them stays visible.
            GtkWidget* mi = item.title.empty() ? gtk_menu_item_new_with_mnemonic(title.c_str())
                                               : gtk_menu_item_new_with_label(title.c_str());
            gtk_widget_set_sensitive(mi, item.enabled);
            if (!item.id.empty()) gtk_widget_set_name(mi, item.id.c_str());
            // One per item, deleted by the notifier given with the connection when the item is
            // destroyed along with its menu bar.
            auto* action = new MenuAction{&s, item};
            g_signal_connect_data(mi, "activate", G_CALLBACK(on_menu_activate), action,
                                  [](gpointer p, GClosure*) { delete static_cast<MenuAction*>(p); }, GConnectFlags(0));
            // Edit shortcuts stay with the webview (no Ctrl+C/V/X/A/Z accelerators here).
            if (item.role == MenuRole::Quit)
                gtk_widget_add_accelerator(mi, "activate", accel, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
            else if (item.role == MenuRole::FullScreen)
                gtk_widget_add_accelerator(mi, "activate", accel, GDK_KEY_F11, GdkModifierType(0), GTK_ACCEL_VISIBLE);
            gtk_menu_shell_append(GTK_MENU_SHELL(m), mi);
            last_separator = false;
        }
        // Drop a trailing separator left by a skipped item.
        GList* children = gtk_container_get_children(GTK_CONTAINER(m));
        // For Copy, Separator, Services the separator was added before Services was skipped and
        // would be left hanging at the end.
        if (GList* last = g_list_last(children); last && GTK_IS_SEPARATOR_MENU_ITEM(last->data))
            gtk_widget_destroy(GTK_WIDGET(last->data));
        g_list_free(children);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), m);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    gtk_window_add_accel_group(s.main->gtk(), accel);
    // The window and the menus hold their own references by now.
    g_object_unref(accel);
    // Destroying the old bar also frees its items and their MenuAction objects. It happens before
    // the new bar is packed, so the two are not shown side by side.
    if (s.menubar) gtk_widget_destroy(s.menubar);
    s.menubar = bar;
    gtk_header_bar_pack_start(GTK_HEADER_BAR(s.header), bar);
    // Needed because the window's own show_all ran earlier, and widgets added after that start out
    // hidden.
    gtk_widget_show_all(bar);
    return {};
}

}  // namespace orvik::shell

// The builder and the running app on the platform's Desktop: the main window and its page,
// the bridge, deliveries to the page, plug-ins, the setup hook and the event loop.
#include <cstdio>
#include <cstdlib>

#include "core/data_dir.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/delivery.hpp"
#include "shell/grant.hpp"
#include "shell/invoke_key.hpp"

namespace orvik::shell {

// Assembles the application and runs it: Builder's setters fill an Impl, and run() moves the
// context in, initialises the desktop, calls start() and then enters the event loop. start()
// attaches the plug-ins, opens the first configured window and posts the setup hook. open() ties
// that window to the page: messages and file posts go to the Bridge, while native events and
// channel messages go through the DeliveryHub and the DeliveryPacer. The callbacks made there
// capture the Impl and exist before main, pacer and bridge are set, so they test those pointers
// before use.
std::string SemVer::to_string() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

namespace {

constexpr char kScheme[] = "app";
#ifdef ORVIK_DEV_SERVER
constexpr char kOrigin[] = "http://127.0.0.1:5173";  // the page's development server
// User-script patterns carry no port; the script checks the whole origin itself.
constexpr char kScriptPattern[] = "http://127.0.0.1/*";
#else
constexpr char kOrigin[] = "app://localhost";
constexpr char kScriptPattern[] = "app://localhost/*";
#endif
constexpr char kHandler[] = "orvik";

// A window as handlers see it: the platform's window and its page's deliveries.
class ShellWindow final : public Window {
public:
    // The hub is shared, but the platform window is only referred to, so the desktop must keep
    // that window for as long as this object uses it.
    ShellWindow(platform::WebWindow& window, std::shared_ptr<DeliveryHub> hub) : window_(window), hub_(std::move(hub)) {}
    const std::string& label() const override { return window_.label(); }
    std::expected<void, std::string> set_focus() override { return act([&] { window_.present(); }); }
    std::expected<void, std::string> unminimize() override { return act([&] { window_.unminimize(); }); }
    std::expected<void, std::string> show() override { return act([&] { window_.show(); }); }
    std::expected<void, std::string> emit(std::string_view event, const Json& payload) override {
        return act([&] { hub_->emit(event, payload); });
    }
    bool alive() const { return !gone_ && window_.alive(); }
    // Closing the hub wakes senders blocked on a full queue, and their sends answer false. The
    // object itself stays, so a Window pointer handed out earlier still answers, with "window
    // closed".
    void gone() {
        gone_ = true;
        hub_->close();
    }
    platform::WebWindow& platform_window() { return window_; }
    DeliveryHub& hub() { return *hub_; }

private:
    template <typename F>
    std::expected<void, std::string> act(F f) {
        // Success means only that the window was alive when f ran. emit(), for instance, also
        // succeeds when the hub keeps the event for a later listener.
        if (!alive()) return std::unexpected(std::string("window closed"));
        f();
        return {};
    }
    platform::WebWindow& window_;
    std::shared_ptr<DeliveryHub> hub_;
    bool gone_ = false;
};

}  // namespace

// The AppHandle given to plug-ins, handlers and the setup hook. Callbacks keep its address, so it
// sits behind Builder's unique_ptr and never moves.
struct Builder::Impl final : AppHandle {
    explicit Impl(std::unique_ptr<platform::Desktop> d) : desktop(std::move(d)) {}

    // Declared first and so destroyed last, after the bridge and main, which refer to its window.
    std::unique_ptr<platform::Desktop> desktop;
    // Made once per Impl and kept across page reloads; the page's script and the Bridge must be
    // given the same key.
    std::string key = generate_invoke_key();
    std::vector<Plugin> plugins;
    MenuEventHandler menu_handler;
    PageDownloadHandler download_handler;
    CommandHandler command_handler;
    SetupHook setup_hook;
    StateRegistry registry;
    AppContext ctx;
    std::unique_ptr<ShellWindow> main;
    // Must stay below main: its routes hold a plain reference to the hub that main keeps alive, so
    // the bridge has to be destroyed first.
    std::unique_ptr<Bridge> bridge;
    bool automation = false;
    bool closing_for_restart = false;

    // AppHandle
    Window* get_webview_window(std::string_view label) override {
        if (main && main->alive() && main->label() == label) return main.get();
        return nullptr;
    }
    std::expected<void, std::string> set_menu(const MenuBar& menu) override {
        if (!main || !main->alive()) return std::unexpected(std::string("no main window for the menu"));
        return desktop->set_menu(main->platform_window(), menu);
    }
    const AppContext& context() const override { return ctx; }
    StateRegistry& state() override { return registry; }
    platform::Services& platform() override { return desktop->services(); }
    void close_webviews() override {
        // Set before the windows close, so that the gone handler finds it true and leaves the
        // event loop running.
        closing_for_restart = true;
        desktop->close_windows();
    }

    void start();
    void open(const WindowConfig& wc);
    // The page's answer to a message (see kLargeAnswer). Any thread.
    void answer_page(const platform::ReplyText& reply, std::string text) {
        // A text of 65,535 bytes is answered here on the calling thread; one of 65,536 bytes takes
        // the numbered way below.
        if (text.size() < kLargeAnswer) return reply(std::move(text));
        platform().post_to_main([this, reply, text = std::move(text)] {
            std::uint64_t number = ++large_answers;
            // With the window gone the text is skipped, yet the reply below still goes out, so
            // each message gets its answer. The first large answer has number 1.
            if (main && main->alive()) main->platform_window().call_page(large_answer_function(number), text);
            reply(std::to_string(number));
        });
    }
    std::uint64_t large_answers = 0;  // main thread
    // Batches into the page, one on its way at a time (see DeliveryPacer).
    std::unique_ptr<DeliveryPacer> pacer;
};

void Builder::Impl::start() {
    // Any thread: the hub locks itself and drops events once the window is gone.
    platform().set_event_sink([this](std::string_view event, const Json& payload) {
        // An event raised before open() has set main is dropped; later ones reach the hub, which
        // keeps those without a listener until the first listen.
        if (main) main->hub().emit(event, payload);
    });
    if (!ctx.default_icon_rgba.empty()) desktop->set_default_icon(ctx.default_icon_rgba, ctx.default_icon_size);
    // Plug-ins attach in the order they were added and before the window exists, so during attach
    // get_webview_window() gives null and set_menu() fails.
    for (auto& p : plugins)
        if (p.attach) p.attach(*this);
    // One window: the configuration's first.
    if (!ctx.config.windows.empty()) open(ctx.config.windows.front());
    // Posted after open(), so the hook can already find the main window when one is configured.
    platform().post_to_main([this] {
        if (!setup_hook) return;
        if (auto r = setup_hook(*this); !r) {
            std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
            std::abort();
        }
    });
}

// The order matters: the hub and the callbacks come first, then the window, then main, pacer and
// bridge, which all need the window or the hub.
void Builder::Impl::open(const WindowConfig& wc) {
    platform::WindowSpec spec{wc.label, wc.title, wc.width, wc.height, wc.hidden_title, wc.drag_drop};
    platform::PageSpec page;
    page.scheme = kScheme;
    page.origin = kOrigin;
#ifdef ORVIK_DEV_SERVER
    page.start_url = std::string(kOrigin) + "/";
#else
    page.start_url = std::string(kOrigin) + "/" + (wc.url.empty() ? "index.html" : wc.url);
#endif
    page.script_pattern = kScriptPattern;
    page.handler = kHandler;
    page.bridge_script = bridge_script(key, kOrigin, desktop->page_poster(kHandler),
                                       std::string(kScheme) + "://localhost" + kFilePath);
    // Local storage persists under the app's data folder.
    if (auto dir = app_data_dir(); dir && !dir->empty()) page.website_data = *dir / "webview";
    page.automation = automation;
#ifdef ORVIK_TEST_BUILD
    page.developer_extras = true;
    page.bare_echo = true;
#endif
    page.app_name = ctx.package.name;
    page.version[0] = static_cast<unsigned>(ctx.config.version.major);
    page.version[1] = static_cast<unsigned>(ctx.config.version.minor);
    page.version[2] = static_cast<unsigned>(ctx.config.version.patch);

    // Deliveries: a worker queues; the main thread takes the whole queue into one batch.
    auto hub = DeliveryHub::create([this] { platform().post_to_main([this] { if (pacer) pacer->wake(); }); });

    platform::WindowEvents events;
    events.message = [this](platform::WebWindow& window, std::string text, platform::ReplyText reply) {
        // Written where it is answered, often a worker thread.
        Responder respond = [this, reply = std::move(reply)](Reply r) { answer_page(reply, envelope_text(r)); };
        // Answered rather than dropped, so a page that posts before the bridge is set or after the
        // window has gone is not left waiting.
        if (!bridge || !main || !main->alive()) return respond(rejected("invalid origin"));
        bridge->handle(std::move(text), window.page_uri(), std::move(respond));
    };
    // nullopt means the piece was taken; a string is the reason it was refused.
    events.post = [this](platform::WebWindow& window, platform::PagePost post) -> std::optional<std::string> {
        if (!bridge || !main || !main->alive()) return std::string("invalid origin");
        return bridge->file_piece(window.page_uri(), post.header("Origin"), post.header(kFileKeyHeader), post.path,
                                  std::move(post.body));
    };
    events.serve = [this](std::string_view host, std::string_view path) -> std::optional<platform::Asset> {
        auto served = serve_asset(ctx.assets, host, path);
        if (!served) return std::nullopt;
        platform::Asset asset{std::move(served->body), std::string(served->mime), {}};
        if (!served->content_security_policy.empty())
            asset.headers.emplace_back("Content-Security-Policy", std::string(served->content_security_policy));
        return asset;
    };
    // Streams, channels and listeners of the old page end here. Events still waiting for a first
    // listener are kept and can go to the new page.
    events.load_started = [this] {
        if (bridge) bridge->page_reset();
        if (main) main->hub().reset_page();
    };
    events.gone = [this] {
        if (main) main->gone();
        if (!closing_for_restart) desktop->quit();
    };
    // True holds the close back and leaves the decision to the page, which happens only while it
    // listens for the close event.
    events.close_requested = [this] { return main && main->alive() && main->hub().forward_close_request(); };
    events.menu_item = [this](std::string_view id) {
        if (menu_handler) menu_handler(*this, id);
    };
    events.new_window = [this](std::string_view uri) {
        // New-window links go to the system browser under the link opener's rule.
        if (link_opener_allows(uri)) (void)platform().open_uri(std::string(uri));
    };

    // Decided once, as the window opens, so a download handler has to be registered before run().
    if (download_handler) {
        events.download = [this](std::string name, std::string bytes) {
            if (download_handler) download_handler(*this, std::move(name), std::move(bytes));
        };
    }

    platform::WebWindow& window = desktop->open_window(spec, page, std::move(events));
    main = std::make_unique<ShellWindow>(window, hub);
    pacer = std::make_unique<DeliveryPacer>(DeliveryPacer::Hooks{
        .take = [this]() -> std::optional<std::string> {
            // Without a batch the pacer stops before calling deliver, which is why deliver uses
            // main without testing it again.
            if (!main || !main->alive()) return std::nullopt;
            return main->hub().take_batch();
        },
        .deliver =
            [this](std::string batch, std::function<void()> done) {
                // The pacer sends nothing more until done has run, so it must be passed on with
                // the call.
                main->platform_window().call_page("window.__ORVIK_IPC__.deliver", batch, std::move(done));
            },
    });
    // The command and menu handlers are copied here, so setting them later does not change what
    // the bridge calls; the plug-in list is held by reference.
    bridge = std::make_unique<Bridge>(key, kOrigin,
                                      BridgeRoutes{*this, window, *hub, plugins, command_handler, menu_handler});
}

Builder::Builder(std::unique_ptr<platform::Desktop> desktop) : impl_(std::make_unique<Impl>(std::move(desktop))) {}
Builder::~Builder() = default;
Builder& Builder::plugin(Plugin p) {
    // Plug-ins add up, whereas each handler setter below replaces what an earlier call stored.
    impl_->plugins.push_back(std::move(p));
    return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler h) {
    impl_->menu_handler = std::move(h);
    return *this;
}
Builder& Builder::on_page_download(PageDownloadHandler h) {
    impl_->download_handler = std::move(h);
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
StateRegistry& Builder::state() { return impl_->registry; }
platform::Services& Builder::platform() { return impl_->desktop->services(); }

int Builder::run(AppContext context, int argc, char** argv) {
    Impl& s = *impl_;
    // Must come before start(), which reads the icon, the windows, the version and the assets'
    // context from it.
    s.ctx = std::move(context);
#ifdef ORVIK_TEST_BUILD
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") s.automation = true;
#endif
    // Failure here or in the setup hook ends the process by abort, so the return value of run() is
    // 0 whenever it returns.
    if (!s.desktop->init(argc, argv)) {
        std::fprintf(stderr, "error while running application: cannot open display\n");
        std::abort();
    }
    s.start();
    s.desktop->run();
    // Senders still waiting for the page to take their messages give up.
    if (s.main) s.main->hub().close();
    return 0;
}

}  // namespace orvik::shell

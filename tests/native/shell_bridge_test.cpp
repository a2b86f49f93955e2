// The bridge without a display: a fake window, the headless platform, the real plug-ins and
// grant, and a recording command handler.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "platform/headless/headless.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/delivery.hpp"

using namespace orvik;
using namespace orvik::shell;

namespace {

// Several tests spell this key out inside raw message literals, so a change here has to be made
// there too.
constexpr char kKey[] = "0123456789abcdefghij";
constexpr char kOrigin[] = "app://localhost";
constexpr char kPage[] = "app://localhost/index.html";

// Stands in for the real window: what it reports comes from fields a test sets, and each action
// adds one line to the log, so a test can compare both which actions ran and their order. Reading
// the label, page or state logs nothing.
class FakeWindow final : public platform::WebWindow {
public:
    std::string name = "main";
    platform::WindowState window_state;
    std::vector<std::string> log;

    const std::string& label() const override { return name; }
    bool alive() const override { return true; }
    std::string page_uri() const override { return kPage; }
    platform::WindowState state() const override { return window_state; }
    void present() override { log.push_back("present"); }
    void unminimize() override { log.push_back("unminimize"); }
    void show() override { log.push_back("show"); }
    void close() override { log.push_back("close"); }
    void destroy() override { log.push_back("destroy"); }
    void toggle_maximize() override { log.push_back("toggle_maximize"); }
    void start_dragging() override { log.push_back("start_dragging"); }
    void set_theme(std::optional<bool> dark) override {
        // A missing value means no choice of the page's own and is logged as "desktop"; true is
        // dark, false is light.
        log.push_back(std::string("set_theme ") + (dark ? (*dark ? "dark" : "light") : "desktop"));
    }
    void call_page(const std::string& function, const std::string& text) override {
        log.push_back(function + " " + text);
    }
};

class FakeApp final : public AppHandle {
public:
    AppContext ctx = app::build_app_context(AssetTable{});
    StateRegistry registry;
    platform::HeadlessServices services;

    // No window can be looked up by label here; the bridge is given its window directly through
    // the routes.
    Window* get_webview_window(std::string_view) override { return nullptr; }
    std::expected<void, std::string> set_menu(const MenuBar&) override { return {}; }
    const AppContext& context() const override { return ctx; }
    StateRegistry& state() override { return registry; }
    platform::Services& platform() override { return services; }
    void close_webviews() override {}
};

// Member order matters. The bridge comes last because it is built from the app, window, hub and
// plug-ins above it, and its command handler reads calls, known and keep_calls through the
// fixture's pointer. Being last, it is also destroyed first, while those are still alive.
struct Fixture {
    FakeApp app;
    FakeWindow window;
    int scheduled = 0;
    std::shared_ptr<DeliveryHub> hub = DeliveryHub::create([this] { ++scheduled; });
    std::vector<Plugin> plugins{opener_plugin(), updater_plugin(), process_plugin(),
                                global_shortcut_plugin([](AppHandle&, const Shortcut&, ShortcutEvent) {})};
    std::vector<Call> calls;  // what reached the command handler
    bool known = true;        // whether the handler takes the call
    bool keep_calls = true;   // false: the handler lets each call (and the files it brings) go
    Bridge bridge{kKey, kOrigin,
                  BridgeRoutes{app, window, *hub, plugins,
                               [this](Call c) {
                                   // Declining leaves the call unanswered here, so the "not found"
                                   // reply a test sees comes from the bridge.
                                   if (!known) return false;
                                   // Answered before the call is moved from, since the reply reads
                                   // its name, and before it shows up in calls. A test on another
                                   // thread can therefore see the answer a moment earlier than the
                                   // recorded call.
                                   c.respond(Reply{true, Json("ran " + c.name)});
                                   // Keeping the call keeps its event channel and file streams
                                   // alive for the test. When it is not kept, it dies with this
                                   // handler, and its hold on the streams goes with it.
                                   if (keep_calls) calls.push_back(std::move(c));
                                   return true;
                               },
                               nullptr}};

    // The envelope text the page would get for this message.
    std::string send(std::string_view message, std::string_view page = kPage) {
        // Filled by the callback while handle runs. The count is checked as soon as handle
        // returns, so this helper suits messages answered within that call; one read on the pool
        // needs its own callback, as the large message test has.
        std::optional<std::string> answer;
        int answers = 0;
        bridge.handle(std::string(message), page, [&](Reply r) {
            ++answers;
            answer = envelope_text(r);
        });
        EXPECT_EQ(answers, 1) << message;
        return answer.value_or("");
    }
    void page_reset() { bridge.page_reset(); }
    std::string call(std::string_view cmd, const Json& args = Json::object(), const Json& files = nullptr) {
        Json m = Json::object();
        m["key"] = kKey;
        m["cmd"] = cmd;
        m["args"] = args;
        // Files are named beside the arguments, not inside them, and the member is left out
        // altogether when there are none.
        if (!files.is_null()) m["files"] = files;
        return send(dump_compact(m), kPage);
    }
    // A piece of file `id` as the page posts it; "" when taken, else why it was refused.
    std::string piece(std::uint64_t id, std::uint64_t size, std::uint64_t at, std::string bytes,
                      std::optional<std::string_view> key = kKey, std::string_view page = kPage,
                      std::optional<std::string_view> origin = std::nullopt) {
        // The path carries file id, whole size and offset in that order: piece(7, 9, 6, ...) ends
        // in 7/9/6, the part of a nine-byte file 7 that starts at byte 6.
        std::string path = std::string(kFilePath) + std::to_string(id) + "/" + std::to_string(size) + "/" + std::to_string(at);
        // No value from the bridge means the piece was taken, which becomes the empty string; a
        // refusal comes through as its text.
        return bridge.file_piece(page, origin, key, path, std::move(bytes)).value_or("");
    }
};

// What a stream holds so far.
std::string arrived(const ByteStreamPtr& s) {
    // Sized to what has arrived, so the read below asks for no byte still to come and can use a
    // zero wait. It starts at offset 0 each time, so a later call sees the earlier bytes again.
    std::string out(s->arrived(), '\0');
    EXPECT_EQ(s->read(0, out.data(), out.size(), std::chrono::milliseconds(0)).value_or(0), out.size());
    return out;
}

// The text goes through the JSON writer so that quotes inside it are escaped as in a real reply.
// Tests compare the whole envelope, so the order of its members counts as well.
std::string refused(std::string_view text) { return R"({"ok":false,"error":)" + dump_compact(Json(text)) + "}"; }
std::string answered(const Json& value) { return R"({"ok":true,"value":)" + dump_compact(value) + "}"; }

}  // namespace

// The cases also fix the order of the checks: a good key from a wrong page is told about the
// origin, text that is no message at all about the key, and only a message with the right key
// learns that its command name is missing or not a string.
TEST(Bridge, MessagesAreCheckedForOriginKeyAndNameBeforeAnythingRuns) {
    Fixture f;
    // Two of the wrong pages merely continue the right origin with more characters, so a plain
    // prefix comparison would let them in. Likewise one wrong key differs in the case of its last
    // letter and another is one character short.
    const std::string good = R"({"key":"0123456789abcdefghij","cmd":"box_current","args":{}})";
    struct Case {
        std::string message;
        std::string page;
        std::string answer;
    } cases[] = {
        {good, "app://localhost.evil/index.html", refused("invalid origin")},
        {good, "app://localhostx", refused("invalid origin")},
        {good, "http://127.0.0.1:5173/", refused("invalid origin")},
        {good, "", refused("invalid origin")},
        {"", kPage, refused("invalid invoke key")},
        {"not json", kPage, refused("invalid invoke key")},
        {"[1]", kPage, refused("invalid invoke key")},
        {R"({"cmd":"box_current"})", kPage, refused("invalid invoke key")},
        {R"({"key":"0123456789abcdefghiJ","cmd":"box_current"})", kPage, refused("invalid invoke key")},
        {R"({"key":"0123456789abcdefghi","cmd":"box_current"})", kPage, refused("invalid invoke key")},
        {R"({"key":7,"cmd":"box_current"})", kPage, refused("invalid invoke key")},
        // The strict reader: a repeated member is no message.
        {R"({"key":"0123456789abcdefghij","key":"0123456789abcdefghij","cmd":"x"})", kPage,
         refused("invalid invoke key")},
        {R"({"key":"0123456789abcdefghij"})", kPage, refused("invalid invoke message")},
        {R"({"key":"0123456789abcdefghij","cmd":["box_current"]})", kPage, refused("invalid invoke message")},
        {good, kPage, answered("ran box_current")},
        {good, "app://localhost", answered("ran box_current")},
    };
    // One fixture serves every case, so the calls add up, and the count after the loop shows that
    // no refused message reached the handler.
    for (const auto& c : cases) EXPECT_EQ(f.send(c.message, c.page), c.answer) << c.message << " from " << c.page;
    ASSERT_EQ(f.calls.size(), 2u);  // only the two good ones ran

    f.known = false;
    EXPECT_EQ(f.call("no_such_command"), refused("Command no_such_command not found"));
}

// Members come through in the order the page wrote them, b before a. Arguments that are not an
// object become an empty one, and a negative channel number gives no channel; neither makes the
// message fail.
TEST(Bridge, CommandsGetTheirArgumentsAndTheChannelTheMessageNamed) {
    Fixture f;
    f.send(R"({"key":"0123456789abcdefghij","cmd":"chat_stream_start","args":{"b":1,"a":[2]},"channel":7})");
    f.send(R"({"key":"0123456789abcdefghij","cmd":"box_current","args":"not an object","channel":-1})");
    ASSERT_EQ(f.calls.size(), 2u);
    EXPECT_EQ(dump_compact(f.calls[0].args), R"({"b":1,"a":[2]})");
    ASSERT_TRUE(f.calls[0].on_event);
    EXPECT_TRUE(f.calls[0].on_event->send(Json("m")));
    // In a batch "c" is the channel number the message named and "m" what was sent on it.
    EXPECT_EQ(f.hub->take_batch(), R"([{"c":7,"m":"m"}])");
    EXPECT_EQ(dump_compact(f.calls[1].args), "{}");
    EXPECT_FALSE(f.calls[1].on_event);

    // The page drops the channel: later sends answer false.
    EXPECT_EQ(f.call("plugin:channel|drop", Json{{"id", 7}}), answered(nullptr));
    // The recorded call still owns its sender after the drop, so the sender stays usable as an
    // object and reports the loss through its result.
    EXPECT_FALSE(f.calls[0].on_event->send(Json("late")));
}

// A page's string cut inside a character (half of a surrogate pair, as JSON.stringify writes
// it) is no fault of the message: the half reads as U+FFFD, as the page's platform reads it.
TEST(Bridge, AStringCutInsideACharacterReadsAsThePagesPlatformReadsIt) {
    Fixture f;
    // Four things at once: a lone first half, a lone second half next to a whole pair, a lone half
    // as a member name, and an escaped backslash followed by ud83d. The halves turn into the three
    // bytes EF BF BD, the pair into F0 9F 98 80, and the last stays six plain characters.
    EXPECT_EQ(f.send(R"({"key":"0123456789abcdefghij","cmd":"chat_send",)"
                     R"("args":{"text":"Hi \ud83d","title":"\ude00 and \ud83d\ude00","\ud83d":"\\ud83d"}})"),
              answered("ran chat_send"));
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_EQ(f.calls[0].args, (Json{{"text", "Hi \xEF\xBF\xBD"},
                                     {"title", "\xEF\xBF\xBD and \xF0\x9F\x98\x80"},
                                     {"\xEF\xBF\xBD", "\\ud83d"}}));
}

// A command without a grant, an unknown plug-in and a name without the bar all get the same kind
// of refusal, so the page cannot tell from the text which of them it was.
TEST(Bridge, PluginCallsNeedTheGrantOfTheCallingWindow) {
    Fixture f;
    EXPECT_EQ(f.call("plugin:app|version"), answered("0.5.0"));
    EXPECT_EQ(f.call("plugin:window|set_title", Json{{"title", "x"}}),
              refused("Command plugin:window|set_title not allowed by ACL"));
    EXPECT_EQ(f.call("plugin:nope|x"), refused("Command plugin:nope|x not allowed by ACL"));
    EXPECT_EQ(f.call("plugin:app"), refused("Command plugin:app not allowed by ACL"));
    // The label changes on a bridge already in use, so this passes only if the grant is looked up
    // by the label at the time of the call.
    f.window.name = "microsoft-sign-in";  // another window is granted nothing
    EXPECT_EQ(f.call("plugin:app|version"), refused("Command plugin:app|version not allowed by ACL"));
    // Plug-in names, granted or not, stay with the bridge and are not offered to the application's
    // command handler.
    EXPECT_TRUE(f.calls.empty());
}

// The cases share one fixture and their order matters: the shortcut must be registered before the
// second attempt can report it as taken, and it is still registered when the unregister case names
// it.
TEST(Bridge, PluginArgumentsAreReadWithTheCommandsReadersAndTexts) {
    Fixture f;
    struct Case {
        const char* cmd;
        Json args;
        std::string answer;
    } cases[] = {
        {"plugin:opener|open_url", Json::object(), refused("command plugin:opener|open_url missing required key url")},
        {"plugin:opener|open_url", Json{{"url", 5}},
         refused("invalid args `url` for command `plugin:opener|open_url`: invalid type: integer `5`, expected a string")},
        {"plugin:opener|open_url", Json{{"url", "file:///etc/passwd"}},
         refused("Not allowed to open url file:///etc/passwd")},
        {"plugin:opener|open_url", Json{{"url", "https://example.org/a"}}, answered(nullptr)},
        {"plugin:event|listen", Json::object(), refused("command plugin:event|listen missing required key event")},
        {"plugin:event|listen", Json{{"event", ""}},
         refused("invalid args `event` for command `plugin:event|listen`: expected a non-empty string")},
        {"plugin:event|unlisten", Json{{"event", "e"}, {"id", "1"}},
         refused("invalid args `id` for command `plugin:event|unlisten`: invalid type: string \"1\", expected i64")},
        {"plugin:event|emit_to", Json{{"event", "e"}, {"target", 1}},
         refused("invalid args `target` for command `plugin:event|emit_to`: invalid type: integer `1`, expected a string")},
        {"plugin:process|exit", Json{{"code", "1"}},
         refused("invalid args `code` for command `plugin:process|exit`: invalid type: string \"1\", expected i64")},
        {"plugin:global-shortcut|register", Json{{"shortcuts", Json::array({1})}},
         refused("invalid args `shortcuts` for command `plugin:global-shortcut|register`: invalid type: integer `1`, "
                 "expected a string")},
        {"plugin:global-shortcut|register", Json{{"shortcut", "CommandOrControl+Shift+K"}}, answered(nullptr)},
        {"plugin:global-shortcut|register", Json{{"shortcut", "CommandOrControl+Shift+K"}},
         refused("HotKey already registered: CommandOrControl+Shift+K")},
        {"plugin:global-shortcut|unregister", Json{{"shortcuts", Json::array({"CommandOrControl+Shift+K"})}},
         answered(nullptr)},
        {"plugin:channel|drop", Json{{"id", "x"}},
         refused("invalid args `id` for command `plugin:channel|drop`: invalid type: string \"x\", expected u64")},
        {"plugin:opener|open", Json::object(), refused("Command plugin:opener|open not allowed by ACL")},
        {"plugin:app|no_such", Json::object(), refused("Command plugin:app|no_such not allowed by ACL")},
    };
    // The last two cases send no arguments and still get the grant's refusal, not a complaint
    // about a missing key: the grant is checked before the arguments are read.
    for (const auto& c : cases) EXPECT_EQ(f.call(c.cmd, c.args), c.answer) << c.cmd << " " << dump_compact(c.args);
}

TEST(Bridge, TheUpdateCheckOfThisBuildFailsNamingItsPlaceholderEndpoints) {
    Fixture f;
    // The page reads "releases.orvik.invalid" in the error as a build without an update service.
    EXPECT_EQ(f.call("plugin:updater|check"),
              refused("Update checks are not available in this build (endpoints: "
                      "https://releases.orvik.invalid/stable/latest.json, "
                      "https://releases-mirror.orvik.invalid/stable/latest.json)"));
    // The check before it failed, so there is nothing to install, and the command says so instead
    // of repeating the endpoints.
    EXPECT_EQ(f.call("plugin:updater|download_and_install"), refused("no update is available"));
}

TEST(Bridge, WindowBuiltInsReadTheWindowAndActOnIt) {
    Fixture f;
    f.window.window_state.fullscreen = true;
    f.window.window_state.title = "Orvik";
    // The state holds sizes before scaling while the page is told scaled ones: 640 by 360 at scale
    // 2 must come back as 1280 by 720.
    f.window.window_state.scale = 2;
    f.window.window_state.width = 640;
    f.window.window_state.height = 360;
    f.window.window_state.dark = true;
    EXPECT_EQ(f.call("plugin:window|is_fullscreen"), answered(true));
    EXPECT_EQ(f.call("plugin:window|is_maximized"), answered(false));
    EXPECT_EQ(f.call("plugin:window|title"), answered("Orvik"));
    EXPECT_EQ(f.call("plugin:window|inner_size"), answered(Json{{"width", 1280}, {"height", 720}}));
    EXPECT_EQ(f.call("plugin:window|theme"), answered("dark"));
    // Two names differ between page and window: set_focus arrives as present, and
    // internal_toggle_maximize as toggle_maximize. The log must match exactly, so the queries
    // above may not have acted on the window either.
    for (const char* c :
         {"set_focus", "unminimize", "show", "start_dragging", "internal_toggle_maximize", "close", "destroy"})
        EXPECT_EQ(f.call(std::string("plugin:window|") + c), answered(nullptr)) << c;
    EXPECT_EQ(f.window.log, (std::vector<std::string>{"present", "unminimize", "show", "start_dragging",
                                                      "toggle_maximize", "close", "destroy"}));
}

// A null value and a missing one mean the same, back to the desktop's theme, which is why the log
// ends with two such lines.
TEST(Bridge, SetThemeGivesTheWindowThePagesThemeOrTheDesktopsAgain) {
    Fixture f;
    EXPECT_EQ(f.call("plugin:window|set_theme", Json{{"value", "dark"}}), answered(nullptr));
    EXPECT_EQ(f.call("plugin:window|set_theme", Json{{"value", "light"}}), answered(nullptr));
    EXPECT_EQ(f.call("plugin:window|set_theme", Json{{"value", nullptr}}), answered(nullptr));
    EXPECT_EQ(f.call("plugin:window|set_theme"), answered(nullptr));
    // Only the failure is checked here, not its wording. "Dark" is among the bad values because
    // the names are compared with their case.
    for (const Json& bad : {Json("Dark"), Json(1), Json::object()})
        EXPECT_NE(f.call("plugin:window|set_theme", Json{{"value", bad}}).find(R"("ok":false)"), std::string::npos) << bad;
    // Exactly four lines: the three bad values were refused before the window was touched.
    EXPECT_EQ(f.window.log, (std::vector<std::string>{"set_theme dark", "set_theme light", "set_theme desktop",
                                                      "set_theme desktop"}));
}

TEST(Bridge, EventsWaitForAListenerAndGoOnlyToThisWindow) {
    Fixture f;
    EXPECT_EQ(f.call("plugin:event|emit", Json{{"event", "early"}, {"payload", Json{{"n", 1}}}}), answered(nullptr));
    // An empty batch is reported as no value, not as an empty list.
    EXPECT_EQ(f.hub->take_batch(), std::nullopt);  // kept until someone listens
    std::string listen = f.call("plugin:event|listen", Json{{"event", "early"}});
    EXPECT_EQ(listen, answered(1));
    // Listening lets the kept event out. In a batch "e" is the event's name and "p" its payload.
    EXPECT_EQ(f.hub->take_batch(), R"([{"e":"early","p":{"n":1}}])");
    // A listener exists by now, so the empty batch that follows is due to the target, which is not
    // this window's label.
    f.call("plugin:event|emit_to", Json{{"event", "early"}, {"target", "other"}});
    EXPECT_EQ(f.hub->take_batch(), std::nullopt);
    // The target may be a pattern: "ma*" fits the label "main". The event was sent without a
    // payload, which the page receives as null.
    f.call("plugin:event|emit_to", Json{{"event", "early"}, {"target", "ma*"}});
    EXPECT_EQ(f.hub->take_batch(), R"([{"e":"early","p":null}])");
    // An id nobody was given is answered like a good one but removes nothing; the listener goes
    // when its own id, the 1 that listen returned, is named.
    EXPECT_EQ(f.call("plugin:event|unlisten", Json{{"event", "early"}, {"id", -3}}), answered(nullptr));
    EXPECT_TRUE(f.hub->has_listener("early"));
    EXPECT_EQ(f.call("plugin:event|unlisten", Json{{"event", "early"}, {"id", 1}}), answered(nullptr));
    EXPECT_FALSE(f.hub->has_listener("early"));
}

TEST(Bridge, ADeeplyNestedMessageIsAnsweredNotACrash) {
    Fixture f;
    // Deep enough that a reader using a stack frame per level could run out of stack, while the
    // text stays at roughly 200,000 characters.
    constexpr int kDepth = 100000;
    std::string message = R"({"key":"0123456789abcdefghij","cmd":"box_current","args":{"a":)";
    message.append(kDepth, '[');
    message.append(kDepth, ']');
    message += "}}";
    std::string answer = f.send(message);
    // Success or refusal are both accepted, as the point is that a reply comes at all. The helper
    // also demands exactly one, before handle returns.
    EXPECT_TRUE(answer.starts_with(R"({"ok":)")) << answer.substr(0, 80);
}

// A file's bytes make a large message: the main thread only takes its text; it is read on the
// pool and routed on a later turn, and the messages after it wait for it, so the commands still
// run in the order the page sent them.
TEST(Bridge, ALargeMessageIsReadOffTheMainThreadAndKeepsItsPlace) {
    Fixture f;
    // The value alone is already as long as the limit, so the message around it is longer.
    const std::string bytes(Bridge::kReadOnPool, 'A');
    const std::string big = std::string(R"({"key":"0123456789abcdefghij","cmd":"chat_uploads_create","args":{"bytes":")") +
                            bytes + R"("},"channel":3})";
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> answers;
    // Takes the lock because answers are added from the main thread's turns while the test's own
    // thread waits on the same list.
    auto record = [&](Reply r) {
        std::lock_guard lock(m);
        answers.push_back(envelope_text(r));
        cv.notify_all();
    };
    // All three messages are handed over within one turn. Whatever the pool finishes meanwhile has
    // to wait for a later turn to be routed, so what the checks at the end of this turn see does
    // not depend on how fast the pool is.
    f.app.services.run_on_main([&] {
        f.bridge.handle(std::string_view(big), kPage, record);
        f.bridge.handle(std::string_view(R"({"key":"0123456789abcdefghij","cmd":"box_current"})"), kPage, record);
        f.bridge.handle(std::string_view(big), "app://elsewhere/", record);  // refused at once, routes nothing
        // Locked only now: the refusal just above calls record on this same thread, which takes
        // this mutex, and locking it earlier would deadlock.
        std::lock_guard lock(m);
        EXPECT_EQ(answers, std::vector<std::string>{refused("invalid origin")});
        EXPECT_TRUE(f.calls.empty());
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(5), [&] { return answers.size() == 3; }));
    // The refusal is entry 0. The small message was complete long before the large one was read,
    // yet its answer has to come second of the two.
    EXPECT_EQ(answers[1], answered("ran chat_uploads_create"));
    EXPECT_EQ(answers[2], answered("ran box_current"));
    lock.unlock();
    // The handler answers before it stores the call, so the third answer can be seen while the
    // second call is still missing from the list. A further turn on the main thread runs after
    // that store.
    f.app.services.run_on_main([&] {  // after the turn that routed them
        ASSERT_EQ(f.calls.size(), 2u);
        EXPECT_EQ(f.calls[0].args.at("bytes").get_ref<const std::string&>().size(), bytes.size());
        EXPECT_TRUE(f.calls[0].on_event);
        EXPECT_EQ(f.calls[1].name, "box_current");
    });
}

// A file travels beside its call: the message names it, the call gets its stream, and the pieces
// (request bodies of their own) go into that stream in order, whichever comes first.
TEST(Bridge, AFileReachesItsCommandAsAStreamOnTheCallAndItsPiecesFollowInAnyOrder) {
    Fixture f;
    f.call("chat_uploads_create", {{"filename", "a"}}, {{"bytes", {{"id", 7}, {"size", 9}}}});
    ASSERT_EQ(f.calls.size(), 1u);
    // The file's name must not leak into the arguments; the command finds the stream under the
    // same name, "bytes", in files.
    EXPECT_EQ(f.calls[0].args, (Json{{"filename", "a"}}));
    ASSERT_EQ(f.calls[0].files.size(), 1u);
    ByteStreamPtr s = f.calls[0].files.at("bytes");
    EXPECT_EQ(s->size(), 9u);
    // Only the unbroken run from byte 0 counts as arrived. With GHI at 6 it is empty, ABC at 0
    // makes it 3 long, and DEF at 3 closes the gap, so the run jumps to 9 and the stream is
    // complete.
    EXPECT_EQ(f.piece(7, 9, 6, "GHI"), "");  // ahead of a piece not sent yet: kept for its turn
    EXPECT_EQ(arrived(s), "");
    EXPECT_EQ(f.piece(7, 9, 0, "ABC"), "");
    EXPECT_EQ(arrived(s), "ABC");
    EXPECT_EQ(f.piece(7, 9, 3, "DEF"), "");
    EXPECT_TRUE(s->complete());
    EXPECT_EQ(arrived(s), "ABCDEFGHI");

    // Pieces may come before the message that names their file.
    EXPECT_EQ(f.piece(8, 4, 0, "WX"), "");
    // The piece was kept under its file id; naming id 8 here gives the new stream those two bytes
    // at once.
    f.call("chat_uploads_create", {}, {{"bytes", {{"id", 8}, {"size", 4}}}});
    ByteStreamPtr early = f.calls.back().files.at("bytes");
    EXPECT_EQ(arrived(early), "WX");
    EXPECT_EQ(f.piece(8, 4, 2, "YZ"), "");
    EXPECT_EQ(arrived(early), "WXYZ");
    // An empty file is complete at once.
    f.call("chat_uploads_create", {}, {{"bytes", {{"id", 9}, {"size", 0}}}});
    // With a size of 0 no piece will follow that could finish the stream.
    EXPECT_TRUE(f.calls.back().files.at("bytes")->complete());
}

TEST(Bridge, AFilesPiecesGetTheChecksOfAMessageAndEndTheStreamWhenWrong) {
    Fixture f;
    char buf[8];
    auto reason = [&](const ByteStreamPtr& s) {
        // Reads just past the bytes that arrived, with no wait, so an ended stream has nothing to
        // give but its error. Meant for streams already ended: there must be an error to take.
        return s->read(s->arrived(), buf, sizeof buf, std::chrono::milliseconds(0)).error();
    };
    // Another page, another origin, no key or another key: refused before anything is kept.
    EXPECT_EQ(f.piece(1, 3, 0, "abc", kKey, "app://elsewhere/"), "invalid origin");
    EXPECT_EQ(f.piece(1, 3, 0, "abc", kKey, kPage, "http://127.0.0.1:8000"), "invalid origin");
    EXPECT_EQ(f.piece(1, 3, 0, "abc", std::nullopt), "invalid invoke key");
    EXPECT_EQ(f.piece(1, 3, 0, "abc", "0123456789abcdefghiJ"), "invalid invoke key");
    // Two paths the bridge cannot read: this one lacks the offset, the next has a letter where the
    // size belongs.
    EXPECT_EQ(f.bridge.file_piece(kPage, std::nullopt, kKey, "/.orvik/file/1/3", "abc"), "invalid invoke message");
    EXPECT_EQ(f.bridge.file_piece(kPage, std::nullopt, kKey, "/.orvik/file/1/x/0", "abc"), "invalid invoke message");
    EXPECT_EQ(f.piece(1, 3, 0, "abc", kKey, kPage, kOrigin), "");  // the page's own origin, when named
    f.call("chat_uploads_create", {}, {{"bytes", {{"id", 1}, {"size", 3}}}});
    // This also shows that the refused pieces above left nothing behind: had one been kept under
    // id 1, the good piece would have been the second for the same bytes.
    EXPECT_EQ(arrived(f.calls.back().files.at("bytes")), "abc");

    // Too many bytes, a piece twice, another size: the stream ends with the reason.
    struct Case {
        std::function<void(Fixture&)> pieces;
        // What the reader of the stream sees: the reason given to the sender of the piece, with a
        // prefix saying that the bytes were not valid.
        std::string refusal;
    } cases[] = {
        {[](Fixture& f) { EXPECT_EQ(f.piece(2, 4, 2, "cde"), "a piece out of the file's bounds or sent twice"); },
         "the file's bytes were not valid: a piece out of the file's bounds or sent twice"},
        {[](Fixture& f) { EXPECT_EQ(f.piece(2, 4, 0, "ab"), "a piece out of the file's bounds or sent twice"); },
         "the file's bytes were not valid: a piece out of the file's bounds or sent twice"},
        {[](Fixture& f) { EXPECT_EQ(f.piece(2, 5, 2, "cd"), "the file's size differs from its other pieces'"); },
         "the file's bytes were not valid: the file's size differs from its other pieces'"},
    };
    for (auto& c : cases) {
        // Every case uses file id 2 and ends its stream, so each needs a bridge of its own.
        Fixture g;
        g.call("chat_uploads_create", {}, {{"bytes", {{"id", 2}, {"size", 4}}}});
        ByteStreamPtr s = g.calls.back().files.at("bytes");
        // Bytes 0 and 1 of 4 are in before the wrong piece comes. The first case then sends three
        // bytes at 2, ending at 5, past the size; the second sends bytes 0 and 1 again; the third
        // fits its place but claims a size of 5.
        g.piece(2, 4, 0, "ab");
        c.pieces(g);
        EXPECT_EQ(reason(s), c.refusal);
    }
    // A file no larger than the app takes; named once; by an application command only.
    EXPECT_EQ(f.piece(3, Bridge::kMaxFile + 1, 0, "x"), "more than the largest file the app takes (384 MiB)");
    // Takes id 4 for this call, so the next call that names it, even with the same size, is
    // refused.
    f.call("chat_uploads_create", {}, {{"bytes", {{"id", 4}, {"size", 3}}}});
    EXPECT_EQ(f.call("chat_uploads_create", {}, {{"bytes", {{"id", 4}, {"size", 3}}}}),
              refused("invalid args `bytes` for command `chat_uploads_create`: the file was named by another call"));
    EXPECT_EQ(f.call("chat_uploads_create", {}, {{"bytes", 4}}),
              refused("invalid args `bytes` for command `chat_uploads_create`: expected a file's id and size"));
    // The same command is granted and succeeds without files, so it is the file that makes this
    // message invalid.
    EXPECT_EQ(f.call("plugin:app|version", {}, {{"bytes", {{"id", 5}, {"size", 3}}}}), refused("invalid invoke message"));

    // The page could not read the rest: the stream ends with its reason.
    f.call("chat_uploads_create", {}, {{"bytes", {{"id", 6}, {"size", 3}}}});
    ByteStreamPtr aborted = f.calls.back().files.at("bytes");
    // The abort is an ordinary call, answered with success, while the page's reason goes to
    // whoever reads the stream.
    EXPECT_EQ(f.call("plugin:file|abort", {{"id", 6}, {"reason", "the file was removed"}}), answered(nullptr));
    EXPECT_EQ(reason(aborted), "the file could not be read: the file was removed");
    // The page goes while a file is half sent: its reader gets the reason.
    f.call("chat_uploads_create", {}, {{"bytes", {{"id", 10}, {"size", 3}}}});
    ByteStreamPtr gone = f.calls.back().files.at("bytes");
    // One byte of three has arrived, so the stream is neither empty nor complete when the page
    // goes. The test's own pointer keeps it readable after the reset.
    f.piece(10, 3, 0, "a");
    f.page_reset();
    EXPECT_EQ(reason(gone), "the page was reloaded before the file was sent");

    // A call that let its file go (refused before reading it): later pieces are refused, so
    // the page stops sending.
    f.keep_calls = false;
    // The handler drops this call after answering, so nothing is added to calls, and taking the
    // last entry here would give an older file.
    f.call("chat_uploads_create", {}, {{"bytes", {{"id", 11}, {"size", 6}}}});
    // The piece itself is fine, in bounds and sent once; it is refused because no reader is left
    // for the file.
    EXPECT_EQ(f.piece(11, 6, 0, "abc"), "the upload of this file has ended");
}

TEST(Bridge, TheScriptKeepsTheKeyToTheTopFrameOfTheAppsOrigin) {
    std::string s = bridge_script(kKey, kOrigin, "window.native.orvik", "app://localhost/.orvik/file/");
    // The script returns at this test in a subframe or on another origin, so the rest of it does
    // not run there.
    EXPECT_NE(s.find(R"(if(window.top!==window||location.origin!=="app://localhost")return;)"), std::string::npos);
    EXPECT_NE(s.find(R"(key:"0123456789abcdefghij")"), std::string::npos);
    // The third argument goes into the script as an expression, not as a quoted string, so the
    // page posts through that very object.
    EXPECT_NE(s.find("var post=window.native.orvik,"), std::string::npos);
    // A large answer: the reply is its number as text (an envelope begins with "{"), the text
    // comes by the call large_answer_function names.
    EXPECT_NE(s.find("if(typeof r!=='string'||r.charCodeAt(0)===123)return r;"), std::string::npos);
    // The result is itself an expression that can be called with the text alone: bind fixes "7" as
    // the first argument, so the page's answer function gets the number and then the text.
    EXPECT_EQ(large_answer_function(7), R"(window.__ORVIK_IPC__.answer.bind(null,"7"))");
}

// The bridge without a display: a fake window, the headless platform, the real plug-ins and
// grant, and a recording command handler.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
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

constexpr char kKey[] = "0123456789abcdefghij";
constexpr char kOrigin[] = "app://localhost";
constexpr char kPage[] = "app://localhost/index.html";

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

    Window* get_webview_window(std::string_view) override { return nullptr; }
    std::expected<void, std::string> set_menu(const MenuBar&) override { return {}; }
    const AppContext& context() const override { return ctx; }
    StateRegistry& state() override { return registry; }
    platform::Services& platform() override { return services; }
    void close_webviews() override {}
};

struct Fixture {
    FakeApp app;
    FakeWindow window;
    int scheduled = 0;
    std::shared_ptr<DeliveryHub> hub = DeliveryHub::create([this] { ++scheduled; });
    std::vector<Plugin> plugins{opener_plugin(), updater_plugin(), process_plugin(),
                                global_shortcut_plugin([](AppHandle&, const Shortcut&, ShortcutEvent) {})};
    std::vector<Call> calls;  // what reached the command handler
    bool known = true;        // whether the handler takes the call
    bool take_streams = false;  // the handler takes the streams its arguments name, as a command's reader
    std::vector<ByteStreamPtr> taken;
    Bridge bridge{kKey, kOrigin,
                  BridgeRoutes{app, window, *hub, plugins,
                               [this](Call c) {
                                   if (!known) return false;
                                   if (take_streams && c.args.is_object())
                                       for (const auto& [k, v] : c.args.items())
                                           if (v.is_object() && v.contains("$stream"))
                                               taken.push_back(take_byte_stream(v["$stream"].get<std::uint64_t>()));
                                   c.respond(Reply{true, Json("ran " + c.name)});
                                   calls.push_back(std::move(c));
                                   return true;
                               },
                               nullptr}};

    // The envelope text the page would get for this message.
    std::string send(std::string_view message, std::string_view page = kPage,
                     std::optional<std::string> bytes = std::nullopt) {
        std::optional<std::string> answer;
        int answers = 0;
        bridge.handle(message, page, [&](Reply r) {
            ++answers;
            answer = envelope_text(r);
        }, std::move(bytes));
        EXPECT_EQ(answers, 1) << message;
        return answer.value_or("");
    }
    void page_reset() { bridge.page_reset(); }
    std::string call(std::string_view cmd, const Json& args = Json::object(),
                     std::optional<std::string> bytes = std::nullopt) {
        Json m = Json::object();
        m["key"] = kKey;
        m["cmd"] = cmd;
        m["args"] = args;
        return send(dump_compact(m), kPage, std::move(bytes));
    }
};

std::string refused(std::string_view text) { return R"({"ok":false,"error":)" + dump_compact(Json(text)) + "}"; }
std::string answered(const Json& value) { return R"({"ok":true,"value":)" + dump_compact(value) + "}"; }

}  // namespace

TEST(Bridge, MessagesAreCheckedForOriginKeyAndNameBeforeAnythingRuns) {
    Fixture f;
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
    for (const auto& c : cases) EXPECT_EQ(f.send(c.message, c.page), c.answer) << c.message << " from " << c.page;
    ASSERT_EQ(f.calls.size(), 2u);  // only the two good ones ran

    f.known = false;
    EXPECT_EQ(f.call("no_such_command"), refused("Command no_such_command not found"));
}

TEST(Bridge, CommandsGetTheirArgumentsAndTheChannelTheMessageNamed) {
    Fixture f;
    f.send(R"({"key":"0123456789abcdefghij","cmd":"chat_stream_start","args":{"b":1,"a":[2]},"channel":7})");
    f.send(R"({"key":"0123456789abcdefghij","cmd":"box_current","args":"not an object","channel":-1})");
    ASSERT_EQ(f.calls.size(), 2u);
    EXPECT_EQ(dump_compact(f.calls[0].args), R"({"b":1,"a":[2]})");
    ASSERT_TRUE(f.calls[0].on_event);
    EXPECT_TRUE(f.calls[0].on_event->send(Json("m")));
    EXPECT_EQ(f.hub->take_batch(), R"([{"c":7,"m":"m"}])");
    EXPECT_EQ(dump_compact(f.calls[1].args), "{}");
    EXPECT_FALSE(f.calls[1].on_event);

    // The page drops the channel: later sends answer false.
    EXPECT_EQ(f.call("plugin:channel|drop", Json{{"id", 7}}), answered(nullptr));
    EXPECT_FALSE(f.calls[0].on_event->send(Json("late")));
}

// A page's string cut inside a character (half of a surrogate pair, as JSON.stringify writes
// it) is no fault of the message: the half reads as U+FFFD, as the page's platform reads it.
TEST(Bridge, AStringCutInsideACharacterReadsAsThePagesPlatformReadsIt) {
    Fixture f;
    EXPECT_EQ(f.send(R"({"key":"0123456789abcdefghij","cmd":"chat_send",)"
                     R"("args":{"text":"Hi \ud83d","title":"\ude00 and \ud83d\ude00","\ud83d":"\\ud83d"}})"),
              answered("ran chat_send"));
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_EQ(f.calls[0].args, (Json{{"text", "Hi \xEF\xBF\xBD"},
                                     {"title", "\xEF\xBF\xBD and \xF0\x9F\x98\x80"},
                                     {"\xEF\xBF\xBD", "\\ud83d"}}));
}

TEST(Bridge, PluginCallsNeedTheGrantOfTheCallingWindow) {
    Fixture f;
    EXPECT_EQ(f.call("plugin:app|version"), answered("0.5.0"));
    EXPECT_EQ(f.call("plugin:window|set_title", Json{{"title", "x"}}),
              refused("Command plugin:window|set_title not allowed by ACL"));
    EXPECT_EQ(f.call("plugin:nope|x"), refused("Command plugin:nope|x not allowed by ACL"));
    EXPECT_EQ(f.call("plugin:app"), refused("Command plugin:app not allowed by ACL"));
    f.window.name = "microsoft-sign-in";  // another window is granted nothing
    EXPECT_EQ(f.call("plugin:app|version"), refused("Command plugin:app|version not allowed by ACL"));
    EXPECT_TRUE(f.calls.empty());
}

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
    for (const auto& c : cases) EXPECT_EQ(f.call(c.cmd, c.args), c.answer) << c.cmd << " " << dump_compact(c.args);
}

TEST(Bridge, TheUpdateCheckOfThisBuildFailsNamingItsPlaceholderEndpoints) {
    Fixture f;
    // The page reads "releases.orvik.invalid" in the error as a build without an update service.
    EXPECT_EQ(f.call("plugin:updater|check"),
              refused("Update checks are not available in this build (endpoints: "
                      "https://releases.orvik.invalid/stable/latest.json, "
                      "https://releases-mirror.orvik.invalid/stable/latest.json)"));
    EXPECT_EQ(f.call("plugin:updater|download_and_install"), refused("no update is available"));
}

TEST(Bridge, WindowBuiltInsReadTheWindowAndActOnIt) {
    Fixture f;
    f.window.window_state.fullscreen = true;
    f.window.window_state.title = "Orvik";
    f.window.window_state.scale = 2;
    f.window.window_state.width = 640;
    f.window.window_state.height = 360;
    f.window.window_state.dark = true;
    EXPECT_EQ(f.call("plugin:window|is_fullscreen"), answered(true));
    EXPECT_EQ(f.call("plugin:window|is_maximized"), answered(false));
    EXPECT_EQ(f.call("plugin:window|title"), answered("Orvik"));
    EXPECT_EQ(f.call("plugin:window|inner_size"), answered(Json{{"width", 1280}, {"height", 720}}));
    EXPECT_EQ(f.call("plugin:window|theme"), answered("dark"));
    for (const char* c :
         {"set_focus", "unminimize", "show", "start_dragging", "internal_toggle_maximize", "close", "destroy"})
        EXPECT_EQ(f.call(std::string("plugin:window|") + c), answered(nullptr)) << c;
    EXPECT_EQ(f.window.log, (std::vector<std::string>{"present", "unminimize", "show", "start_dragging",
                                                      "toggle_maximize", "close", "destroy"}));
}

TEST(Bridge, SetThemeGivesTheWindowThePagesThemeOrTheDesktopsAgain) {
    Fixture f;
    EXPECT_EQ(f.call("plugin:window|set_theme", Json{{"value", "dark"}}), answered(nullptr));
    EXPECT_EQ(f.call("plugin:window|set_theme", Json{{"value", "light"}}), answered(nullptr));
    EXPECT_EQ(f.call("plugin:window|set_theme", Json{{"value", nullptr}}), answered(nullptr));
    EXPECT_EQ(f.call("plugin:window|set_theme"), answered(nullptr));
    for (const Json& bad : {Json("Dark"), Json(1), Json::object()})
        EXPECT_NE(f.call("plugin:window|set_theme", Json{{"value", bad}}).find(R"("ok":false)"), std::string::npos) << bad;
    EXPECT_EQ(f.window.log, (std::vector<std::string>{"set_theme dark", "set_theme light", "set_theme desktop",
                                                      "set_theme desktop"}));
}

TEST(Bridge, EventsWaitForAListenerAndGoOnlyToThisWindow) {
    Fixture f;
    EXPECT_EQ(f.call("plugin:event|emit", Json{{"event", "early"}, {"payload", Json{{"n", 1}}}}), answered(nullptr));
    EXPECT_EQ(f.hub->take_batch(), std::nullopt);  // kept until someone listens
    std::string listen = f.call("plugin:event|listen", Json{{"event", "early"}});
    EXPECT_EQ(listen, answered(1));
    EXPECT_EQ(f.hub->take_batch(), R"([{"e":"early","p":{"n":1}}])");
    f.call("plugin:event|emit_to", Json{{"event", "early"}, {"target", "other"}});
    EXPECT_EQ(f.hub->take_batch(), std::nullopt);
    f.call("plugin:event|emit_to", Json{{"event", "early"}, {"target", "ma*"}});
    EXPECT_EQ(f.hub->take_batch(), R"([{"e":"early","p":null}])");
    EXPECT_EQ(f.call("plugin:event|unlisten", Json{{"event", "early"}, {"id", -3}}), answered(nullptr));
    EXPECT_TRUE(f.hub->has_listener("early"));
    EXPECT_EQ(f.call("plugin:event|unlisten", Json{{"event", "early"}, {"id", 1}}), answered(nullptr));
    EXPECT_FALSE(f.hub->has_listener("early"));
}

TEST(Bridge, ADeeplyNestedMessageIsAnsweredNotACrash) {
    Fixture f;
    constexpr int kDepth = 100000;
    std::string message = R"({"key":"0123456789abcdefghij","cmd":"box_current","args":{"a":)";
    message.append(kDepth, '[');
    message.append(kDepth, ']');
    message += "}}";
    std::string answer = f.send(message);
    EXPECT_TRUE(answer.starts_with(R"({"ok":)")) << answer.substr(0, 80);
}

// A file's bytes make a large message: the main thread only takes its text; it is read on the
// pool and routed on a later turn, and the messages after it wait for it, so the commands still
// run in the order the page sent them.
TEST(Bridge, ALargeMessageIsReadOffTheMainThreadAndKeepsItsPlace) {
    Fixture f;
    const std::string bytes(Bridge::kReadOnPool, 'A');
    const std::string big = std::string(R"({"key":"0123456789abcdefghij","cmd":"chat_uploads_create","args":{"bytes":")") +
                            bytes + R"("},"channel":3})";
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> answers;
    auto record = [&](Reply r) {
        std::lock_guard lock(m);
        answers.push_back(envelope_text(r));
        cv.notify_all();
    };
    f.app.services.run_on_main([&] {
        f.bridge.handle(std::string_view(big), kPage, record);
        f.bridge.handle(std::string_view(R"({"key":"0123456789abcdefghij","cmd":"box_current"})"), kPage, record);
        f.bridge.handle(std::string_view(big), "app://elsewhere/", record);  // refused at once, routes nothing
        std::lock_guard lock(m);
        EXPECT_EQ(answers, std::vector<std::string>{refused("invalid origin")});
        EXPECT_TRUE(f.calls.empty());
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(5), [&] { return answers.size() == 3; }));
    EXPECT_EQ(answers[1], answered("ran chat_uploads_create"));
    EXPECT_EQ(answers[2], answered("ran box_current"));
    lock.unlock();
    f.app.services.run_on_main([&] {  // after the turn that routed them
        ASSERT_EQ(f.calls.size(), 2u);
        EXPECT_EQ(f.calls[0].args.at("bytes").get_ref<const std::string&>().size(), bytes.size());
        EXPECT_TRUE(f.calls[0].on_event);
        EXPECT_EQ(f.calls[1].name, "box_current");
    });
}

// A file's text comes in pieces, each a message of its own; the command that names it gets the
// whole text as its argument. What was put and never named goes with the page.
TEST(Bridge, BytesPutInPiecesBecomeTheArgumentThatNamesThem) {
    Fixture f;
    auto put = [&](Json args) { return f.call("plugin:bytes|put", args); };
    EXPECT_EQ(put({{"id", 4}, {"text", "QUJD"}, {"total", 12}}), answered(nullptr));
    EXPECT_EQ(put({{"id", 4}, {"text", "REVG"}}), answered(nullptr));
    EXPECT_EQ(put({{"id", 5}, {"text", "WFla"}}), answered(nullptr));
    EXPECT_EQ(put({{"id", 4}, {"text", "R0hJ"}}), answered(nullptr));
    EXPECT_EQ(put({{"id", 4}}), refused("invalid args `text` for command `plugin:bytes|put`: expected an id and a text"));
    f.call("chat_uploads_create", {{"bytes", {{"$bytes", 4}}}, {"other", {{"$bytes", 5}, {"x", 1}}}});
    f.call("chat_uploads_create", {{"bytes", {{"$bytes", 4}}}});  // taken already: left as it came
    f.page_reset();
    f.call("chat_uploads_create", {{"bytes", {{"$bytes", 5}}}});  // the page that put it is gone
    ASSERT_EQ(f.calls.size(), 3u);
    EXPECT_EQ(f.calls[0].args, (Json{{"bytes", "QUJDREVGR0hJ"}, {"other", {{"$bytes", 5}, {"x", 1}}}}));
    EXPECT_EQ(f.calls[1].args, (Json{{"bytes", {{"$bytes", 4}}}}));
    EXPECT_EQ(f.calls[2].args, (Json{{"bytes", {{"$bytes", 5}}}}));
}

// A file put as a stream is named after its first piece: the command gets a stream that the
// pieces still to come are decoded into, and that ends with a reason when the page goes.
TEST(Bridge, AStreamedFileReachesItsCommandAfterTheFirstPieceAndTheRestFollows) {
    Fixture f;
    f.take_streams = true;
    auto put = [&](Json args) { return f.call("plugin:bytes|put", args); };
    auto text_of = [](const ByteStreamPtr& s) {
        std::string out(s->arrived(), '\0');
        EXPECT_EQ(s->read(0, out.data(), out.size(), std::chrono::milliseconds(0)).value_or(0), out.size());
        return out;
    };
    // "ABCDEFGHI" in three pieces, the first with the text's length and the file's size.
    EXPECT_EQ(put({{"id", 7}, {"text", "QUJD"}, {"total", 12}, {"stream", true}, {"size", 9}}), answered(nullptr));
    f.call("chat_uploads_create", {{"bytes", {{"$bytes", 7}}}});
    ASSERT_EQ(f.taken.size(), 1u);
    ByteStreamPtr s = f.taken[0];
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), 9u);
    EXPECT_EQ(text_of(s), "ABC");
    // A piece's text may come beside its message, in place of its member.
    EXPECT_EQ(f.call("plugin:bytes|put", {{"id", 7}}, "REVG"), answered(nullptr));
    EXPECT_EQ(text_of(s), "ABCDEF");
    EXPECT_EQ(put({{"id", 7}, {"text", "R0hJ"}}), answered(nullptr));
    EXPECT_TRUE(s->complete());
    EXPECT_EQ(text_of(s), "ABCDEFGHI");
    EXPECT_EQ(put({{"id", 7}, {"text", "R0hJ"}}), answered(nullptr));  // a new file under a used id: staged
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_TRUE(f.calls[0].args["bytes"].contains("$stream")) << f.calls[0].args;

    // The page goes while a stream is half sent: its reader gets the reason.
    EXPECT_EQ(put({{"id", 8}, {"text", "QUJD"}, {"total", 8}, {"stream", true}, {"size", 6}}), answered(nullptr));
    f.call("chat_uploads_create", {{"bytes", {{"$bytes", 8}}}});
    ByteStreamPtr gone = f.taken.at(1);
    f.page_reset();
    char buf[8];
    EXPECT_EQ(gone->read(3, buf, sizeof buf, std::chrono::milliseconds(0)).error(),
              "the page was reloaded before the file was sent");

    // A piece the page could not read, and a text that is not Base64, end the stream.
    EXPECT_EQ(put({{"id", 9}, {"text", "QUJD"}, {"total", 8}, {"stream", true}, {"size", 6}}), answered(nullptr));
    f.call("chat_uploads_create", {{"bytes", {{"$bytes", 9}}}});
    EXPECT_EQ(put({{"id", 9}, {"abort", "the file was removed"}}), answered(nullptr));
    EXPECT_EQ(f.taken.at(2)->read(3, buf, sizeof buf, std::chrono::milliseconds(0)).error(),
              "the file could not be read: the file was removed");
    EXPECT_EQ(put({{"id", 10}, {"text", "QUJD"}, {"total", 8}, {"stream", true}, {"size", 6}}), answered(nullptr));
    f.call("chat_uploads_create", {{"bytes", {{"$bytes", 10}}}});
    EXPECT_EQ(put({{"id", 10}, {"text", "R*hJ"}}),
              refused("invalid args `text` for command `plugin:bytes|put`: invalid Base64: a character outside the "
                      "alphabet at offset 1"));
    EXPECT_EQ(f.taken.at(3)->read(3, buf, sizeof buf, std::chrono::milliseconds(0)).error(),
              "the file's bytes were not valid: invalid Base64: a character outside the alphabet at offset 1");

    // A command that ended without its stream (refused before reading it): the stream is not
    // kept for it, and the pieces still sent are refused so the page stops.
    f.take_streams = false;
    EXPECT_EQ(put({{"id", 11}, {"text", "QUJD"}, {"total", 8}, {"stream", true}, {"size", 6}}), answered(nullptr));
    f.call("chat_uploads_create", {{"bytes", {{"$bytes", 11}}}});
    std::uint64_t named = f.calls.back().args["bytes"]["$stream"].get<std::uint64_t>();
    EXPECT_FALSE(byte_stream_registered(named));
    EXPECT_EQ(put({{"id", 11}, {"text", "REVG"}}),
              refused("invalid args `id` for command `plugin:bytes|put`: the upload of this file has ended"));
    // A text beside a message goes with a streamed file's piece only.
    EXPECT_EQ(f.call("box_current", Json::object(), "eA=="), refused("invalid invoke message"));
    EXPECT_EQ(f.call("plugin:bytes|put", {{"id", 13}}, "eA=="),
              refused("invalid args `text` for command `plugin:bytes|put`: expected an id and a text"));
    // Pieces before the command are kept for it, bytes or text; never more than the size.
    EXPECT_EQ(put({{"id", 14}, {"text", "QUJD"}, {"total", 8}, {"stream", true}, {"size", 5}}), answered(nullptr));
    EXPECT_EQ(f.call("plugin:bytes|put", {{"id", 14}}, "REVG"),
              refused("invalid args `text` for command `plugin:bytes|put`: more bytes than the file's size"));
    EXPECT_EQ(put({{"id", 15}, {"text", "QUJD"}, {"total", 8}, {"stream", true}, {"size", 5}}), answered(nullptr));
    EXPECT_EQ(f.call("plugin:bytes|put", {{"id", 15}}, "REU="), answered(nullptr));
    f.take_streams = true;
    f.call("chat_uploads_create", {{"bytes", {{"$bytes", 15}}}});
    EXPECT_TRUE(f.taken.back()->complete());
    EXPECT_EQ(text_of(f.taken.back()), "ABCDE");
    // A stream needs its size.
    EXPECT_EQ(put({{"id", 12}, {"text", "QUJD"}, {"stream", true}}),
              refused("invalid args `size` for command `plugin:bytes|put`: expected the file's size, at most 384 MiB"));
}

// A streamed file's piece is read as every Base64 text the app reads, beside its message or in
// it: white space, a missing padding and stray bits are refused, and the fault is named once,
// to the page and to the command reading the stream.
TEST(Bridge, AStreamedPieceIsStrictBase64WhereverItComes) {
    Fixture f;
    f.take_streams = true;
    const struct {
        const char* text;
        const char* fault;
    } cases[] = {
        {"QU JD", "a length of 5 characters is not a multiple of 4"},
        {"QUJ\nRA==", "a character outside the alphabet at offset 3"},
        {"QUI", "a length of 3 characters is not a multiple of 4"},
        {"QUJ=", "unused bits set at offset 2"},
        {"QQ=D", "padding before the end at offset 2"},
        {"QUJD QUJD ", "a length of 10 characters is not a multiple of 4"},
        {"QUJD QUJ", "a character outside the alphabet at offset 4"},
    };
    std::uint64_t id = 100;
    for (bool beside : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.text) + (beside ? " beside" : " in the message"));
            ++id;
            ASSERT_EQ(f.call("plugin:bytes|put", {{"id", id}, {"text", "QUJD"}, {"total", 8}, {"stream", true}, {"size", 6}}),
                      answered(nullptr));
            f.call("chat_uploads_create", {{"bytes", {{"$bytes", id}}}});
            ByteStreamPtr s = f.taken.back();
            std::string answer = beside ? f.call("plugin:bytes|put", {{"id", id}}, c.text)
                                        : f.call("plugin:bytes|put", {{"id", id}, {"text", c.text}});
            EXPECT_EQ(answer, refused(std::string("invalid args `text` for command `plugin:bytes|put`: invalid Base64: ") +
                                      c.fault));
            char buf[8];
            EXPECT_EQ(s->read(3, buf, sizeof buf, std::chrono::milliseconds(0)).error(),
                      std::string("the file's bytes were not valid: invalid Base64: ") + c.fault);
        }
    }
}

TEST(Bridge, TheScriptKeepsTheKeyToTheTopFrameOfTheAppsOrigin) {
    std::string s = bridge_script(kKey, kOrigin, "window.native.orvik");
    EXPECT_NE(s.find(R"(if(window.top!==window||location.origin!=="app://localhost")return;)"), std::string::npos);
    EXPECT_NE(s.find(R"(key:"0123456789abcdefghij")"), std::string::npos);
    EXPECT_NE(s.find("var post=window.native.orvik,"), std::string::npos);
}

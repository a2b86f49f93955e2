/*
 * Exercises the dispatcher in-process: finding a command by name, checking its arguments against
 * the command table, running its body and delivering one reply. Binding has two stages: the bound
 * function reads the arguments and returns a Body, and the Body does the work and gives the
 * result. Fixture binds an echo to each command, and single tests replace one of those bindings to
 * look at errors, threads or broken declarations. The Args readers are also tested alone, because
 * their exact rejection texts reach the caller.
 */
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/dispatch.hpp"
#include "platform/headless/headless.hpp"
#include "core/try.hpp"
#include "sample_args.hpp"

using namespace orvik;
using orvik::testing::sample_args;
using orvik::testing::takes_channel;

namespace {

// Accepts and drops what is sent, for commands that need a channel before their arguments count as
// complete.
struct NullChannel final : Channel {
    bool send(const Json&) override { return true; }
};

// Members are initialised in declaration order, so state and platform must stay above the
// dispatcher whose context is built from them.
struct Fixture {
    runtime::StateRegistry state;
    platform::HeadlessServices platform;
    Dispatcher d{Context{state, platform}};

    Fixture() {
        // Every command echoes its name, so matching alone decides.
        for (const auto& info : command_infos())
            d.bind(info.name, [name = std::string(info.name)](const Args&, Context&) -> ArgResult<Body> {
                // The name is captured by value again because the Body can run after the binding
                // function has returned.
                return Body([name]() -> Result<Json> { return Json(name); });
            });
    }

    // Dispatches and waits for the one answer; nullopt when the name did not match. Without
    // arguments given, every declared argument gets a valid value.
    std::optional<Reply> call(const std::string& name, std::optional<Json> args = std::nullopt) {
        // The callback shares ownership of the promise, so it stays valid for as long as the
        // callback exists. A second answer to the same call would make set_value throw.
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        ChannelPtr channel = takes_channel(name) ? std::make_shared<NullChannel>() : nullptr;
        Call c{name, args ? std::move(*args) : sample_args(name), channel,
               [promise](Reply r) { promise->set_value(std::move(r)); }};
        // An unmatched name gets no answer, so waiting on the future here would block forever.
        if (!d.dispatch_command(std::move(c))) return std::nullopt;
        return future.get();
    }
};

}  // namespace

// The 82 commands of the interface and the two of the pending-token store, which answer
// asynchronously (the secret store may wait for the user to unlock it).
TEST(Dispatcher, Knows84NamesEightOfThemSync) {
    std::size_t sync = 0;
    // The comparison yields 0 or 1, so adding it up counts the sync commands.
    for (const auto& i : command_infos()) sync += i.kind == CommandKind::Sync;
    EXPECT_EQ(command_infos().size(), 84u);
    EXPECT_EQ(sync, 8u);
    std::size_t store = 0;
    for (const auto& i : command_infos()) store += i.name.starts_with("mcp_pending_tokens_");
    EXPECT_EQ(store, 2u);
}

// The misses are near hits: one byte short, one byte long, another letter case, or a blank at
// either end. A lookup that trims, folds case or compares only a prefix would accept at least one
// of them.
TEST(Dispatcher, MatchesNamesByteExactly) {
    Fixture f;
    struct Case {
        std::string name;
        bool found;
    } cases[] = {
        {"chat_me", true},
        {"chat_uploads_delete_permanent", true},
        {"box_current", true},        // sync
        {"auth_identify", true},      // async
        {"chat_m", false},            // 6 bytes
        {"chat_uploads_delete_permanentx", false},  // 30 bytes
        {"", false},
        {"chat_ME", false},
        {"Chat_me", false},
        {"box_current ", false},
        {" box_current", false},
        {"plugin:window|set_title", false},
    };
    for (const auto& c : cases) {
        auto r = f.call(c.name);
        EXPECT_EQ(r.has_value(), c.found) << c.name;
        if (r) {
            // The echoed name shows that the matching command ran, not merely that some command
            // was found.
            EXPECT_EQ(r->value, Json(c.name));
        }
    }
    EXPECT_EQ(command_not_found("chat_ME"), "Command chat_ME not found");
}

TEST(Dispatcher, UnboundNameIsNotFound) {
    runtime::StateRegistry state;
    platform::HeadlessServices platform;
    Dispatcher d{Context{state, platform}};
    bool answered = false;
    // The name stands in the command table but nothing was bound to it. The false return is the
    // only signal, since the callback is not called.
    EXPECT_FALSE(d.dispatch_command(Call{"chat_me", Json::object(), nullptr, [&](Reply) { answered = true; }}));
    EXPECT_FALSE(answered);
}

// Rejections take two shapes: fail gives an object with code and message, while a refused argument
// or a plain_rejection gives a bare string. Callers tell them apart by the JSON type, so neither
// may turn into the other.
TEST(Dispatcher, BodyErrorsAndPlainRejections) {
    Fixture f;
    f.d.bind("auth_identify", [](const Args& a, Context&) -> ArgResult<Body> {
        auto email = a.text("email");
        if (!email) return std::unexpected(email.error());
        return Body([]() -> Result<Json> { return fail("invalid_credentials", "Invalid email or password."); });
    });
    auto missing = f.call("auth_identify", Json::object());
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->ok);
    EXPECT_EQ(missing->value, Json("command auth_identify missing required key email"));

    auto failed = f.call("auth_identify", Json{{"email", "a@b"}});
    EXPECT_FALSE(failed->ok);
    EXPECT_EQ(dump_compact(failed->value), R"({"code":"invalid_credentials","message":"Invalid email or password."})");

    // Binding again replaces the echo that Fixture installed for this name.
    f.d.bind("register_global_hotkey", [](const Args&, Context&) -> ArgResult<Body> {
        return Body([]() -> Result<Json> { return plain_rejection("HotKey already registered"); });
    });
    auto plain = f.call("register_global_hotkey");
    EXPECT_FALSE(plain->ok);
    EXPECT_EQ(plain->value, Json("HotKey already registered"));
}

// When the pool drops a job, the command table decides what the caller hears: an error with the
// command's own code and wording, or a harmless value such as null or an empty list. Each row pins
// one such choice.
TEST(Dispatcher, AJobThePoolNeverRunsGetsTheTablesAnswer) {
    runtime::StateRegistry state;
    platform::HeadlessServices platform;
    runtime::BlockingPool stopped;
    // Shutting down before the dispatcher is built means that no pool job can run during this
    // test.
    stopped.shutdown();
    Dispatcher d{Context{state, platform}, stopped};
    for (const auto& info : command_infos())
        d.bind(info.name, [](const Args&, Context&) -> ArgResult<Body> {
            return Body([]() -> Result<Json> { return Json("ran"); });
        });
    auto call = [&](const std::string& name) {
        std::optional<Reply> out;
        // Capturing the local by reference works because the answer arrives before
        // dispatch_command returns, either from a sync body or from the refused job. If it came
        // later, out.value() would throw on the empty optional.
        EXPECT_TRUE(d.dispatch_command(Call{name, sample_args(name), nullptr, [&](Reply r) { out = std::move(r); }}));
        return out.value();
    };
    struct Case {
        const char* name;
        bool ok;
        std::string value;
    } cases[] = {
        {"auth_password_login", false, R"({"code":"internal_error","message":"Background task failed: task was cancelled"})"},
        {"auth_ensure_fresh", true, "null"},
        {"box_probe_recents", true, "[]"},
        {"mdns_browse", false, R"({"code":"network_error","message":"Scan failed: task was cancelled"})"},
        {"box_current", true, R"("ran")"},  // sync: never on the pool
    };
    for (const auto& c : cases) {
        Reply r = call(c.name);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(dump_compact(r.value), c.value) << c.name;
    }
    // This command's entry treats a lost job as fatal. The death check runs the call in a child
    // process, so the test itself carries on, and matches the text against the child's error
    // output.
    EXPECT_DEATH(call("chat_me"), "command body panicked on the blocking pool");
}

TEST(Args, ReadersRejectWithTheShellsTexts) {
    // One object holds a value for each reader and each way to get it wrong, so the key names
    // below say what is being fed in.
    const Json args = Json::parse(R"({
        "s":"x","n":5,"nul":null,"p70000":70000,"pneg":-1,"pfrac":1.5,"pstr":"80","p":443,
        "b":true,"bytes":[0,255],"badbytes":[256],"b64":"AP8=","b64one":"AA==","b64none":"","b64bad":"AP8",
        "b64url":"AP-_","bytesmap":{},"list":["a"],"map":{"k":"v"},
        "recs":[{"role":"user","content":"hi"}],"badrecs":[{"role":"user"}]})");
    // Built directly, the reader is not held to the table of box_reconnect: it reads keys that
    // command does not declare, and the name only fills the messages.
    Args a("box_reconnect", args);
    const std::string prefix = "invalid args `";

    EXPECT_EQ(a.text("missing").error(), "command box_reconnect missing required key missing");
    EXPECT_EQ(a.port("missing").error(), "command box_reconnect missing required key missing");
    EXPECT_EQ(a.text("n").error(), "invalid args `n` for command `box_reconnect`: invalid type: integer `5`, expected a string");
    // Being optional excuses a missing or null port, not a wrong one, so both readers must refuse
    // these values with the same opening words.
    for (const char* key : {"p70000", "pneg", "pfrac", "pstr"}) {
        EXPECT_TRUE(a.port(key).error().starts_with(prefix + key + "` for command `box_reconnect`: ")) << key;
        EXPECT_TRUE(a.opt_port(key).error().starts_with(prefix + key + "` for command `box_reconnect`: ")) << key;
    }
    // 70000 is an integer but above the u16 limit of 65535, hence "invalid value"; text and
    // fractions are the wrong kind altogether, hence "invalid type".
    EXPECT_EQ(a.port("p70000").error(), "invalid args `p70000` for command `box_reconnect`: invalid value: integer `70000`, expected u16");
    EXPECT_EQ(a.port("pstr").error(), "invalid args `pstr` for command `box_reconnect`: invalid type: string \"80\", expected u16");
    EXPECT_EQ(a.port("pfrac").error(), "invalid args `pfrac` for command `box_reconnect`: invalid type: floating point `1.5`, expected u16");
    EXPECT_EQ(*a.port("p"), 443);

    // An optional argument given as null behaves as missing; a required one does not.
    EXPECT_FALSE(a.opt_text("nul").value().has_value());
    EXPECT_FALSE(a.opt_port("nul").value().has_value());
    EXPECT_FALSE(a.opt_u64("nul").value().has_value());
    EXPECT_FALSE(a.opt_bool("nul").value().has_value());
    EXPECT_FALSE(a.opt_text_list("nul").value().has_value());
    EXPECT_FALSE(a.text("nul").has_value());
    // The raw JSON reader takes null as a value, unlike the required text reader just above.
    EXPECT_TRUE(a.json("nul").value().is_null());

    EXPECT_EQ(a.bytes("bytes").value(), (std::vector<std::uint8_t>{0, 255}));
    // An array element must fit a byte, so 256 is refused rather than wrapped to 0.
    EXPECT_FALSE(a.bytes("badbytes"));
    // The compact form: Base64 text of the same bytes.
    EXPECT_EQ(a.bytes("b64").value(), (std::vector<std::uint8_t>{0, 255}));
    // Padding shortens the result: four characters ending in "==" carry one byte, and an empty
    // text is a valid empty list.
    EXPECT_EQ(a.bytes("b64one").value(), (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(a.bytes("b64none").value(), (std::vector<std::uint8_t>{}));
    EXPECT_EQ(a.bytes("b64bad").error(), "invalid args `b64bad` for command `box_reconnect`: invalid Base64: a length of 3 "
                                         "characters is not a multiple of 4");
    // Only the standard alphabet is read. In "AP-_" the first foreign character is the dash at
    // index 2, and the message gives that offset.
    EXPECT_EQ(a.bytes("b64url").error(), "invalid args `b64url` for command `box_reconnect`: invalid Base64: a character "
                                         "outside the alphabet at offset 2");
    EXPECT_EQ(a.bytes("bytesmap").error(),
              "invalid args `bytesmap` for command `box_reconnect`: invalid type: map, expected a sequence or Base64 text");
    EXPECT_EQ(a.opt_text_map("map").value()->at("k"), "v");
    constexpr std::string_view kFields[] = {"role", "content"};
    EXPECT_EQ(a.records("recs", kFields).value().at(0).at("content"), "hi");
    // The record has a role but no content, and a record lacking one of the named fields fails the
    // whole list.
    EXPECT_FALSE(a.records("badrecs", kFields));
    EXPECT_FALSE(a.opt_u32("pneg"));
    EXPECT_EQ(a.channel("onEvent").error(), "command box_reconnect missing required key onEvent");
}

// Each row leaves an earlier argument valid and breaks a later one, which shows the order of the
// checks. The second row also lacks expectedSha256, yet the port is reported because it stands
// first. In the third row the null port counts as missing, so the check moves on.
TEST(Dispatcher, DeclaredArgumentsAreCheckedInTableOrderBeforeTheBinder) {
    Fixture f;
    bool binder_ran = false;
    f.d.bind("box_enrol", [&](const Args&, Context&) -> ArgResult<Body> {
        binder_ran = true;
        return Body([]() -> Result<Json> { return Json(nullptr); });
    });
    struct Case {
        Json args;
        std::string rejection;
    } cases[] = {
        {Json::object(), "command box_enrol missing required key host"},
        // port comes before expectedSha256 in the table
        {{{"host", "h"}, {"port", "80"}}, "invalid args `port` for command `box_enrol`: invalid type: string \"80\", expected u16"},
        {{{"host", "h"}, {"port", nullptr}}, "command box_enrol missing required key expectedSha256"},
        {{{"host", "h"}, {"expectedSha256", "ab"}, {"name", 5}},
         "invalid args `name` for command `box_enrol`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = f.call("box_enrol", c.args);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->value, Json(c.rejection));
    }
    // Refused calls must not reach the bound function, so the flag may change only with the
    // accepted call below.
    EXPECT_FALSE(binder_ran);
    auto ok = f.call("box_enrol", Json{{"host", "h"}, {"expectedSha256", "ab"}, {"unknownKey", 1}});
    EXPECT_TRUE(ok && ok->ok);  // keys outside the table are ignored
    EXPECT_TRUE(binder_ran);
}

// Reading an undeclared key, or a declared key through the wrong reader, is a programming error
// and not bad input. It ends the process, so a mismatch between a body and its table shows at the
// first call.
TEST(Dispatcher, ABodyReadingAKeyItsCommandDoesNotDeclareEndsTheProcess) {
    Fixture f;
    f.d.bind("box_reconnect", [](const Args& a, Context&) -> ArgResult<Body> {
        (void)a.text("hostname");
        return Body([]() -> Result<Json> { return Json(nullptr); });
    });
    // The call gets valid sample arguments, so the argument checks pass and the bound function is
    // reached.
    EXPECT_DEATH(f.call("box_reconnect"), "command box_reconnect reads argument hostname other than its table declares");
    f.d.bind("box_reconnect", [](const Args& a, Context&) -> ArgResult<Body> {
        (void)a.opt_port("port");  // declared as a required port
        return Body([]() -> Result<Json> { return Json(nullptr); });
    });
    EXPECT_DEATH(f.call("box_reconnect"), "reads argument port other than its table declares");
}

// A command that takes bytes gets them as a large text: its arguments are checked and read on
// the pool, so the caller (the main thread, for the page) only hands the call over.
TEST(Dispatcher, ACommandTakingBytesReadsThemOnThePool) {
    Fixture f;
    // The promise can be set only once. The refused call at the end must therefore not reach the
    // binder, where a second set_value would throw.
    std::promise<std::thread::id> read_on;
    auto reader = read_on.get_future();
    f.d.bind("chat_uploads_create", [&](const Args& a, Context&) -> ArgResult<Body> {
        read_on.set_value(std::this_thread::get_id());
        auto bytes = TRY(a.bytes("bytes"));
        return Body([bytes]() -> Result<Json> { return Json(bytes.size()); });
    });
    auto r = f.call("chat_uploads_create", Json{{"filename", "a"}, {"mime", "text/plain"}, {"bytes", "aGk="}});
    ASSERT_TRUE(r && r->ok);
    // The text "aGk=" is four characters with one pad, so it decodes to two bytes.
    EXPECT_EQ(r->value, Json(2));
    // The test thread made the dispatch call, so a different id shows that reading the bytes did
    // not hold up the caller.
    EXPECT_NE(reader.get(), std::this_thread::get_id());
    // Refusals come back the same way.
    auto bad = f.call("chat_uploads_create", Json{{"filename", "a"}, {"mime", "text/plain"}, {"bytes", "aGk"}});
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->ok);
    EXPECT_EQ(bad->value, Json("invalid args `bytes` for command `chat_uploads_create`: invalid Base64: a length of 3 "
                               "characters is not a multiple of 4"));
}

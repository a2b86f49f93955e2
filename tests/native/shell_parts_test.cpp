#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "app/config.hpp"
#include "core/error.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/delivery.hpp"
#include "shell/grant.hpp"
#include "shell/invoke_key.hpp"

using namespace orvik;
using namespace orvik::shell;

TEST(InvokeKey, Z85MatchesTheReferenceVectorAndKeysAreFreshAndTwentyChars) {
    const char bytes[] = {'\x86', '\x4F', '\xD2', '\x6F', '\xB5', '\x59', '\xF7', '\x5B'};
    EXPECT_EQ(z85_encode(std::string_view(bytes, 8)), "HelloWorld");
    std::string a = generate_invoke_key(), b = generate_invoke_key();
    EXPECT_EQ(a.size(), 20u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(same_key(a, a));
    EXPECT_FALSE(same_key(a, b));
    EXPECT_FALSE(same_key(a, a.substr(0, 19)));
    EXPECT_FALSE(same_key("", a));
}

TEST(Envelope, IsJsonTextKeepingTheOrderTheCommandWrote) {
    Json record = Json::object();
    record["zeta"] = 1;
    record["alpha"] = Json::object({{"y", 2}, {"b", 3}});
    EXPECT_EQ(envelope_text(Reply{true, record}), R"({"ok":true,"value":{"zeta":1,"alpha":{"y":2,"b":3}}})");
    EXPECT_EQ(envelope_text(Reply{false, to_json(CommandError{"unauthorized", "No"})}),
              R"({"ok":false,"error":{"code":"unauthorized","message":"No"}})");
    EXPECT_EQ(envelope_text(Reply{false, Json("Command x not found")}), R"({"ok":false,"error":"Command x not found"})");
    EXPECT_EQ(envelope_text(Reply{true, nullptr}), R"({"ok":true,"value":null})");
    // A value that is no JSON text (ill-formed UTF-8) never reaches the page half-written.
    EXPECT_EQ(envelope_text(Reply{true, Json("bad \xff byte")}), R"({"ok":false,"error":"reply is not valid JSON"})");
}

TEST(Assets, EmbeddedTableIsSortedAndEveryEntryDecompressesWithAKnownType) {
    AssetTable t = embedded_assets();
    ASSERT_GT(t.count, 0u);
    EXPECT_TRUE(std::is_sorted(t.entries, t.entries + t.count,
                               [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; }));
    for (std::size_t i = 0; i < t.count; ++i) {
        const AssetEntry& e = t.entries[i];
        EXPECT_EQ(e.path[0], '/') << e.path;
        EXPECT_TRUE(brotli_decompress(e.data).has_value()) << e.path;
        EXPECT_EQ(find_asset(t, e.path), &e);
    }
    const AssetEntry* index = find_asset(t, "/index.html");
    ASSERT_NE(index, nullptr);
    auto html = brotli_decompress(index->data);
    ASSERT_TRUE(html);
    EXPECT_NE(html->find("<script"), std::string::npos);
}

TEST(Assets, LookupIsExactAndRoutesFallBackToThePage) {
    AssetTable t = embedded_assets();
    const AssetEntry* index = find_asset(t, "/index.html");
    EXPECT_EQ(find_asset(t, "/INDEX.html"), nullptr);
    EXPECT_EQ(find_asset(t, "index.html"), nullptr);
    EXPECT_EQ(find_asset(t, "/index.html/"), nullptr);
    EXPECT_EQ(resolve_asset(t, "/"), index);
    EXPECT_EQ(resolve_asset(t, "/__e2e"), index);
    EXPECT_EQ(resolve_asset(t, "/me/profile"), index);
    EXPECT_EQ(resolve_asset(t, "/assets/missing.js"), nullptr);
    EXPECT_EQ(resolve_asset(t, "/../etc/passwd"), index);  // a route, never a file
}

TEST(Assets, PagesCarryTheContentSecurityPolicyAndOtherFilesNone) {
    AssetTable t = embedded_assets();
    auto page = serve_asset(t, "localhost", "/chat");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mime, "text/html");
    EXPECT_EQ(page->content_security_policy, kPageContentSecurityPolicy);
    // no inline script in the page itself: the policy would block it
    EXPECT_EQ(page->body.find("<script>"), std::string::npos);
    std::string_view csp = kPageContentSecurityPolicy;
    for (const char* part : {"default-src 'self'", "script-src 'self';", "img-src 'self' data: blob:;", "object-src 'none'"})
        EXPECT_NE(csp.find(part), std::string_view::npos) << part;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string_view::npos);
    EXPECT_EQ(csp.find("script-src 'self' 'unsafe-inline'"), std::string_view::npos);
    for (std::size_t i = 0; i < t.count; ++i) {
        if (t.entries[i].path == "/index.html") continue;
        auto file = serve_asset(t, "localhost", t.entries[i].path);
        ASSERT_TRUE(file) << t.entries[i].path;
        EXPECT_TRUE(file->content_security_policy.empty()) << t.entries[i].path;
    }
    EXPECT_FALSE(serve_asset(t, "evil.example", "/"));
}

TEST(Assets, BrokenCompressedDataIsRefused) {
    EXPECT_FALSE(brotli_decompress("not brotli at all").has_value());
    EXPECT_FALSE(brotli_decompress(std::string_view("\x1b\x03", 2)).has_value());  // truncated stream
}

TEST(Assets, MimeTypes) {
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html"},       {"/assets/index-Df7zNdoW.js", "text/javascript"},
        {"/assets/a.CSS", "text/css"},      {"/fonts/Symbol-Light.woff2", "font/woff2"},
        {"/favicon.png", "image/png"},      {"/a.svg", "image/svg+xml"},
        {"/data.json", "application/json"}, {"/no-extension", "application/octet-stream"},
        {"/dir.d/file", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

TEST(Grant, PageGrantHoldsExactlyTheGrantedCommands) {
    Grant g = app::page_grant();
    struct Case {
        const char* cmd;
        bool allowed;
    } cases[] = {
        {"plugin:app|version", true},          {"plugin:event|listen", true},
        {"plugin:window|is_fullscreen", true}, {"plugin:window|start_dragging", true},
        {"plugin:window|close", true},         {"plugin:window|destroy", true},
        {"plugin:window|set_theme", true},
        {"plugin:opener|open_url", true},
        {"plugin:process|restart", true},      {"plugin:updater|download_and_install", true},
        {"plugin:global-shortcut|register", true},
        {"plugin:window|set_title", false},    {"plugin:window|set_size", false},
        {"plugin:window|create", false},       {"plugin:shell|execute", false},
        {"plugin:fs|read_file", false},        {"plugin:app|version ", false},
        {"plugin:APP|version", false},         {"plugin:app|", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_granted(g, "main", true, c.cmd), c.allowed) << c.cmd;
    // Another window, or a remote page, gets nothing.
    EXPECT_FALSE(is_granted(g, "microsoft-sign-in", true, "plugin:app|version"));
    EXPECT_FALSE(is_granted(g, "main2", true, "plugin:app|version"));
    EXPECT_FALSE(is_granted(g, "main", false, "plugin:app|version"));
    EXPECT_EQ(not_allowed_by_acl("plugin:window|set_title"), "Command plugin:window|set_title not allowed by ACL");
}

TEST(Grant, CommandCountsPerPlugin) {
    // 105 granted commands, plus the page closing its own window and destroying it, and giving
    // the window its theme.
    std::map<std::string, int> want = {
        {"app", 8},     {"event", 4}, {"image", 5},   {"menu", 22},           {"path", 8},
        {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28 + 4 + 2 + 1}, {"global-shortcut", 2},
        {"process", 2}, {"opener", 1}, {"updater", 4},
    };
    std::map<std::string, int> got;
    for (const auto& cmd : app::page_grant().commands) {
        ASSERT_TRUE(cmd.starts_with("plugin:")) << cmd;
        std::string plugin = cmd.substr(7, cmd.find('|') - 7);
        if (plugin != "test") ++got[plugin];  // test-build hooks
    }
    EXPECT_EQ(got, want);
    int total = 0;
    for (const auto& [plugin, n] : got) total += n;
    EXPECT_EQ(total, 105 + 2 + 1);
}

TEST(Grant, LabelPatterns) {
    EXPECT_TRUE(label_matches("main", "main"));
    EXPECT_FALSE(label_matches("main", "mainx"));
    EXPECT_FALSE(label_matches("main", ""));
    EXPECT_TRUE(label_matches("m*", "main"));
    EXPECT_TRUE(label_matches("*", "anything"));
    EXPECT_TRUE(label_matches("ma?n", "main"));
    EXPECT_FALSE(label_matches("ma?n", "maain"));
}

TEST(Grant, LinkOpenerRule) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://example.com/x", true}, {"http://a.b", true},          {"mailto:someone@x.y", true},
        {"tel:+1555", false},            {"tel:1555", true},            {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},  {"https://", false},           {"https:///x", false},
        {"HTTPS://example.com", false},  {"app://localhost/x", false},  {"  https://a.b", false},
        {"data:text/html,x", false},     {"smb://host/share", false},
        // \w is Unicode; "." is anything but a line feed.
        {"https://\u00fcnicode.example", true},  {"mailto:\u00e9t\u00e9@x.y", true},
        {"https://\u2014dash.example", false},   {"https://a", false},
        {"https://a\nb", false},                 {"https://a\rb", true},
        {"https://_x", true},                     {"tel:\u0661\u0662", true},
    };
    for (const auto& c : cases) EXPECT_EQ(link_opener_allows(c.url), c.ok) << c.url;
}

namespace {
// Made on the test's thread, which is the hub's main thread.
struct Hub {
    explicit Hub(DeliveryBounds bounds = {}) : hub(DeliveryHub::create([this] { ++scheduled; }, bounds)) {}
    std::atomic<int> scheduled{0};
    std::shared_ptr<DeliveryHub> hub;
};
Json msg(int n) { return Json::object({{"n", n}}); }

// A bound a single message of `big` goes over, and a wait long enough never to run out here.
constexpr DeliveryBounds kSmall{.queue_bytes = 64, .wait = std::chrono::seconds(60)};
const Json big = std::string(100, 'x');

// Waits until `ready` holds (false after some seconds).
bool until(const std::function<bool()>& ready) {
    for (int i = 0; i < 5000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}
std::size_t items(const std::optional<std::string>& batch) { return batch ? Json::parse(*batch).size() : 0; }
}  // namespace

TEST(Delivery, ChannelMessagesBatchInOrderWithOneWakeUpPerBatch) {
    Hub h;
    auto ch = h.hub->open_channel(7);
    EXPECT_FALSE(h.hub->take_batch());
    EXPECT_TRUE(ch->send(msg(1)));
    EXPECT_TRUE(ch->send(msg(2)));
    EXPECT_EQ(h.scheduled, 1);
    EXPECT_EQ(*h.hub->take_batch(), R"([{"c":7,"m":{"n":1}},{"c":7,"m":{"n":2}}])");
    EXPECT_FALSE(h.hub->take_batch());
    EXPECT_TRUE(ch->send("text \"quoted\""));
    EXPECT_EQ(h.scheduled, 2);
    EXPECT_EQ(*h.hub->take_batch(), R"([{"c":7,"m":"text \"quoted\""}])");
}

// A sender that is done closes its channel: the page is told after the last message, later
// sends fail, and the channel no longer counts as open; a channel the page dropped is not told.
TEST(Delivery, AClosedChannelEndsAfterItsLastMessage) {
    Hub h;
    auto ch = h.hub->open_channel(7);
    auto dropped = h.hub->open_channel(8);
    auto other = h.hub->open_channel(9);
    EXPECT_EQ(h.hub->open_channels(), 3u);
    EXPECT_TRUE(ch->send(msg(1)));
    ch->close();
    ch->close();
    EXPECT_FALSE(ch->send(msg(2)));
    h.hub->drop_channel(8);
    dropped->close();
    EXPECT_EQ(*h.hub->take_batch(), R"([{"c":7,"m":{"n":1}},{"c":7,"end":true}])");
    EXPECT_EQ(h.hub->open_channels(), 1u);
    EXPECT_TRUE(other->send(msg(3)));
    h.hub->reset_page();
    EXPECT_EQ(h.hub->open_channels(), 0u);
}

TEST(Delivery, SendsFromManyThreadsArriveCompleteAndInOrderPerSender) {
    // Unbounded in effect, and a bound the senders hit all the time while the main thread takes.
    for (DeliveryBounds bounds : {DeliveryBounds{}, DeliveryBounds{.queue_bytes = 256}}) {
        Hub h(bounds);
        auto a = h.hub->open_channel(1), b = h.hub->open_channel(2);
        std::atomic<int> done{0};
        std::atomic<bool> all_sent{true};
        auto sender = [&](ChannelPtr ch) {
            for (int i = 0; i < 5000; ++i)
                if (!ch->send(i)) all_sent = false;
            ++done;
        };
        std::thread ta(sender, a), tb(sender, b);
        std::vector<int> got_a, got_b;
        auto drain = [&] {
            while (auto batch = h.hub->take_batch())
                for (const auto& item : Json::parse(*batch))
                    (item["c"] == 1 ? got_a : got_b).push_back(item["m"].get<int>());
        };
        while (done < 2) drain();
        ta.join();
        tb.join();
        drain();
        EXPECT_TRUE(all_sent);
        ASSERT_EQ(got_a.size(), 5000u);
        ASSERT_EQ(got_b.size(), 5000u);
        for (int i = 0; i < 5000; ++i) {
            EXPECT_EQ(got_a[i], i);
            EXPECT_EQ(got_b[i], i);
        }
    }
}

TEST(Delivery, ASenderOnAnotherThreadWaitsPastTheBoundUntilTheQueueIsTaken) {
    Hub h(kSmall);
    auto ch = h.hub->open_channel(1);
    std::atomic<int> sent{0};
    std::thread producer([&] {
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(ch->send(big));
            ++sent;
        }
    });
    // The first send goes over the bound; each further one waits for the next take.
    for (int taken = 1; taken <= 2; ++taken) {
        ASSERT_TRUE(until([&] { return sent == taken && h.hub->waiting() == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(sent, taken);  // still waiting
        EXPECT_EQ(items(h.hub->take_batch()), 1u);
    }
    producer.join();
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(h.hub->waiting(), 0u);
    EXPECT_EQ(items(h.hub->take_batch()), 1u);
}

TEST(Delivery, TheMainThreadAndNativeEventsNeverWait) {
    // A wait here would run out and answer false.
    Hub h(DeliveryBounds{.queue_bytes = 64, .wait = std::chrono::milliseconds(1)});
    auto ch = h.hub->open_channel(1);
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(ch->send(big));
    h.hub->listen("e");
    std::thread([&] {
        for (int i = 0; i < 50; ++i) h.hub->emit("e", big);
    }).join();
    h.hub->emit("e", big);
    EXPECT_EQ(items(h.hub->take_batch()), 101u);
}

TEST(Delivery, DroppingReloadingOrClosingReleasesAWaitingSender) {
    const std::pair<const char*, std::function<void(DeliveryHub&)>> cases[] = {
        {"drop", [](DeliveryHub& hub) { hub.drop_channel(1); }},
        {"reload", [](DeliveryHub& hub) { hub.reset_page(); }},
        {"close", [](DeliveryHub& hub) { hub.close(); }},
    };
    for (const auto& [name, release] : cases) {
        SCOPED_TRACE(name);
        Hub h(kSmall);
        auto ch = h.hub->open_channel(1);
        std::optional<bool> second;
        std::thread producer([&] {
            EXPECT_TRUE(ch->send(big));
            second = ch->send(big);
        });
        ASSERT_TRUE(until([&] { return h.hub->waiting() == 1; }));
        release(*h.hub);
        producer.join();
        EXPECT_EQ(second, false);
        // Later sends on it answer false at once, whatever the queue holds.
        auto t0 = std::chrono::steady_clock::now();
        std::thread([&] { EXPECT_FALSE(ch->send(big)); }).join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    }
}

// The page is told the channel ended, after what it had not taken, so it lets the channel go;
// the sender's own close later adds nothing.
TEST(Delivery, AWaitThatRunsOutGivesTheChannelUpWithoutAHoleAndEndsIt) {
    Hub h(DeliveryBounds{.queue_bytes = 64, .wait = std::chrono::milliseconds(100)});
    auto ch = h.hub->open_channel(1);
    auto other = h.hub->open_channel(2);
    std::thread([&] {
        EXPECT_TRUE(ch->send(msg(1)));
        EXPECT_TRUE(ch->send(big));
        EXPECT_FALSE(ch->send(msg(3)));  // nothing taken within the wait
    }).join();
    EXPECT_EQ(h.scheduled, 1);
    EXPECT_EQ(*h.hub->take_batch(),
              R"([{"c":1,"m":{"n":1}},{"c":1,"m":")" + std::string(100, 'x') + R"("},{"c":1,"end":true}])");
    EXPECT_EQ(h.hub->open_channels(), 1u);
    std::thread([&] {
        EXPECT_FALSE(ch->send(msg(4)));  // room again, but the page would miss message 3
        ch->close();
        EXPECT_TRUE(other->send(msg(5)));
    }).join();
    EXPECT_EQ(*h.hub->take_batch(), R"([{"c":2,"m":{"n":5}}])");
    EXPECT_EQ(h.hub->dropped_channels(), 0u);
}

// Each stream's channel ends by its sender's close; a drop that comes after that (the page let
// the channel go as its last message arrived) keeps nothing, and one that comes before is kept
// only until the sender closes. However many streams a page runs, nothing is left behind.
TEST(Delivery, DroppedIdsAreKeptOnlyWhileTheirSenderIsAtWork) {
    Hub h;
    for (std::uint64_t id = 1; id <= 100; ++id) {
        auto ch = h.hub->open_channel(id);
        EXPECT_TRUE(ch->send(msg(1)));
        if (id % 2) {
            ch->close();
            h.hub->drop_channel(id);  // late: the channel has ended
        } else {
            h.hub->drop_channel(id);  // a stop: the sender is still at work
            EXPECT_EQ(h.hub->dropped_channels(), 1u);
            EXPECT_FALSE(ch->send(msg(2)));
            ch->close();
        }
        EXPECT_EQ(h.hub->dropped_channels(), 0u);
        EXPECT_EQ(h.hub->open_channels(), 0u);
    }
    auto batch = Json::parse(*h.hub->take_batch());
    std::size_t ends = 0;
    for (const auto& item : batch) ends += item.contains("end");
    EXPECT_EQ(ends, 50u);  // the stopped ones are not told: the page has let them go
}

TEST(Delivery, DroppedReloadedOrClosedChannelsAnswerFalse) {
    Hub h;
    auto ch = h.hub->open_channel(3);
    auto other = h.hub->open_channel(4);
    h.hub->drop_channel(3);
    EXPECT_FALSE(ch->send(msg(1)));
    EXPECT_TRUE(other->send(msg(1)));
    h.hub->reset_page();  // page reloaded: ids start over, old channels are dead
    EXPECT_FALSE(other->send(msg(2)));
    EXPECT_FALSE(h.hub->take_batch());  // what was queued for the old page is gone
    auto fresh = h.hub->open_channel(4);
    EXPECT_TRUE(fresh->send(msg(3)));
    h.hub->drop_channel(4);
    EXPECT_FALSE(h.hub->open_channel(4)->send(msg(3)));  // a dropped id is not revived
    h.hub->close();
    EXPECT_FALSE(fresh->send(msg(4)));
    // A channel whose hub is gone answers false instead of crashing.
    auto orphan = DeliveryHub::create([] {})->open_channel(1);
    EXPECT_FALSE(orphan->send(msg(5)));
}

TEST(Delivery, EventsWaitForTheirFirstListener) {
    Hub h;
    h.hub->emit("new-chat", nullptr);
    h.hub->emit("other", 1);
    EXPECT_FALSE(h.hub->take_batch());
    EXPECT_EQ(h.scheduled, 0);
    std::uint64_t id = h.hub->listen("new-chat");
    EXPECT_EQ(*h.hub->take_batch(), R"([{"e":"new-chat","p":null}])");
    h.hub->emit("new-chat", Json::object({{"x", 1}}));
    EXPECT_EQ(*h.hub->take_batch(), R"([{"e":"new-chat","p":{"x":1}}])");
    h.hub->unlisten("new-chat", id);
    h.hub->emit("new-chat", nullptr);
    EXPECT_FALSE(h.hub->take_batch());
    std::uint64_t id2 = h.hub->listen("new-chat");
    EXPECT_NE(id, id2);
    EXPECT_EQ(*h.hub->take_batch(), R"([{"e":"new-chat","p":null}])");
    // A reload forgets the listeners: the next event waits again.
    h.hub->reset_page();
    h.hub->emit("new-chat", nullptr);
    EXPECT_FALSE(h.hub->take_batch());
    EXPECT_TRUE(h.hub->listen("other"));
    EXPECT_EQ(*h.hub->take_batch(), R"([{"e":"other","p":1}])");
}

TEST(Delivery, CloseRequestsGoToThePageOnlyWhileItListens) {
    Hub h;
    EXPECT_FALSE(h.hub->forward_close_request());  // nobody listens: the window closes
    EXPECT_FALSE(h.hub->take_batch());
    std::uint64_t id = h.hub->listen("close-requested");
    EXPECT_TRUE(h.hub->forward_close_request());  // held back, the page decides
    EXPECT_EQ(*h.hub->take_batch(), R"([{"e":"close-requested","p":null}])");
    h.hub->unlisten("close-requested", id);
    EXPECT_FALSE(h.hub->forward_close_request());
    // Nothing was kept for a later listener: an old request never comes back.
    h.hub->listen("close-requested");
    EXPECT_FALSE(h.hub->take_batch());
    h.hub->reset_page();  // a reloaded page listens again first
    EXPECT_FALSE(h.hub->forward_close_request());
}

TEST(Delivery, UnserialisableMessagesAreRefusedNotThrown) {
    Hub h;
    auto ch = h.hub->open_channel(1);
    EXPECT_FALSE(ch->send(Json(std::string("\xff\xfe"))));
    h.hub->listen("e");
    h.hub->emit("e", Json(std::string("\xc3")));
    EXPECT_FALSE(h.hub->take_batch());
}

namespace {
// A hub and its pacer on a page whose script calls the test runs by hand.
struct PacedPage {
    PacedPage()
        : hub(DeliveryHub::create([this] { pacer.wake(); })),
          pacer(DeliveryPacer::Hooks{
              .take = [this] { return hub->take_batch(); },
              .deliver =
                  [this](std::string batch, std::function<void()> done) {
                      calls.push_back({std::move(batch), std::move(done)});
                  },
          }) {}
    // The page has run the oldest call it has not run yet.
    void page_runs() {
        auto done = std::move(calls.at(ran).done);
        ++ran;
        done();
    }
    // Every channel message the page got, in the order it got them.
    std::vector<int> received() const {
        std::vector<int> out;
        for (const auto& c : calls)
            for (const auto& item : Json::parse(c.batch))
                if (item.contains("m")) out.push_back(item["m"]["n"].get<int>());
        return out;
    }
    struct Call {
        std::string batch;
        std::function<void()> done;
    };
    std::shared_ptr<DeliveryHub> hub;
    DeliveryPacer pacer;
    std::vector<Call> calls;
    std::size_t ran = 0;
};
}  // namespace

// A message queued while nothing is on its way reaches the page at once (no wait for a frame);
// what comes while a call is on its way goes, all of it in one call, the moment the page has run
// that call; never two calls on their way; nothing lost or reordered.
TEST(Delivery, ThePacerSendsAtOnceAndEverythingQueuedMeanwhileInTheNextCall) {
    PacedPage p;
    auto ch = p.hub->open_channel(1);
    EXPECT_TRUE(ch->send(msg(0)));
    ASSERT_EQ(p.calls.size(), 1u);  // at once
    EXPECT_EQ(p.calls.back().batch, R"([{"c":1,"m":{"n":0}}])");
    // Sent while the page runs that call: they wait for it, then go together at once.
    for (int n = 1; n < 4; ++n) EXPECT_TRUE(ch->send(msg(n)));
    EXPECT_EQ(p.calls.size(), 1u);
    p.page_runs();
    ASSERT_EQ(p.calls.size(), 2u);
    EXPECT_EQ(p.calls.back().batch, R"([{"c":1,"m":{"n":1}},{"c":1,"m":{"n":2}},{"c":1,"m":{"n":3}}])");
    p.page_runs();
    // Nothing queued: nothing is called.
    EXPECT_EQ(p.calls.size(), 2u);
    EXPECT_FALSE(p.pacer.in_flight());
    EXPECT_TRUE(ch->send(msg(4)));
    EXPECT_EQ(p.calls.size(), 3u);
    p.page_runs();

    // Sends and the page's runs interleaved: one call on its way at most, a call whenever
    // something waits and nothing is on its way, and every message once, in order.
    int sent = 5;
    for (int step = 0; step < 300; ++step) {
        if (step % 2 == 0) {
            EXPECT_TRUE(ch->send(msg(sent++)));
        }
        if (step % 7 == 0 && p.ran < p.calls.size()) p.page_runs();
        EXPECT_LE(p.calls.size() - p.ran, 1u);
        EXPECT_EQ(p.pacer.in_flight(), p.ran < p.calls.size());
    }
    ch->close();
    while (p.ran < p.calls.size()) p.page_runs();
    std::vector<int> expected(sent);
    for (int n = 0; n < sent; ++n) expected[n] = n;
    EXPECT_EQ(p.received(), expected);
    EXPECT_TRUE(p.calls.back().batch.ends_with(R"({"c":1,"end":true}])"));  // the end comes last
}

TEST(Config, IdentityAndMainWindow) {
    AppContext ctx = app::build_app_context(embedded_assets());
    EXPECT_EQ(ctx.config.identifier, "viz.uvidaruda.didezev");
    EXPECT_EQ(ctx.config.product_name, "Orvik");
    EXPECT_EQ(ctx.config.version.to_string(), "0.5.0");
    ASSERT_EQ(ctx.config.windows.size(), 1u);
    const auto& w = ctx.config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Orvik");
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 720);
    EXPECT_EQ(ctx.default_icon_rgba.size(), 4096u);
    EXPECT_EQ(ctx.package.description, "Orvik Desktop App");
    EXPECT_EQ(ctx.config.plugins["updater"]["endpoints"].size(), 2u);
}

// ---- menu and shortcut handlers, against a recording application handle ----

#include "app/handlers.hpp"

namespace {

struct FakeWindow final : Window {
    std::vector<std::string>* log;
    bool fail_focus = false;
    std::string name = "main";
    const std::string& label() const override { return name; }
    std::expected<void, std::string> set_focus() override {
        log->push_back("focus");
        if (fail_focus) return std::unexpected(std::string("no"));
        return {};
    }
    std::expected<void, std::string> unminimize() override {
        log->push_back("unminimize");
        return {};
    }
    std::expected<void, std::string> show() override {
        log->push_back("show");
        return {};
    }
    std::expected<void, std::string> emit(std::string_view event, const Json& payload) override {
        log->push_back("emit " + std::string(event) + " " + payload.dump());
        return {};
    }
};

struct FakeApp final : AppHandle {
    std::vector<std::string> log;
    FakeWindow window;
    bool has_window = true;
    AppContext ctx = app::build_app_context(embedded_assets());
    StateRegistry registry;
    FakeApp() { window.log = &log; }
    Window* get_webview_window(std::string_view label) override {
        return has_window && label == "main" ? &window : nullptr;
    }
    std::expected<void, std::string> set_menu(const MenuBar&) override { return {}; }
    const AppContext& context() const override { return ctx; }
    StateRegistry& state() override { return registry; }
    platform::Services& platform() override { std::abort(); }
    void close_webviews() override {}
};

}  // namespace

TEST(Handlers, NewChatShortcutBringsTheWindowForwardThenEmitsOnPressOnly) {
    FakeApp app;
    Shortcut sc;
    app::handle_new_chat_shortcut(app, sc, {ShortcutState::Released});
    EXPECT_TRUE(app.log.empty());
    app.window.fail_focus = true;  // a failed request does not stop the others
    app::handle_new_chat_shortcut(app, sc, {ShortcutState::Pressed});
    EXPECT_EQ(app.log, (std::vector<std::string>{"focus", "unminimize", "show", "emit new-chat null"}));
    app.log.clear();
    app.has_window = false;
    app::handle_new_chat_shortcut(app, sc, {ShortcutState::Pressed});
    EXPECT_TRUE(app.log.empty());
}

TEST(Handlers, OnlyTheExactMenuIdentifierEmitsCheckForUpdates) {
    FakeApp app;
    for (const char* id : {"check-for-updates ", "Check-for-updates", "check-for-update", "", "about"})
        app::handle_menu_event(app, id);
    EXPECT_TRUE(app.log.empty());
    app::handle_menu_event(app, "check-for-updates");
    EXPECT_EQ(app.log, (std::vector<std::string>{"emit check-for-updates null"}));
    app.has_window = false;
    app::handle_menu_event(app, "check-for-updates");
    EXPECT_EQ(app.log.size(), 1u);
}

TEST(Handlers, MenuOrderAndTitles) {
    AppContext ctx = app::build_app_context(embedded_assets());
    ctx.config.product_name.reset();  // falls back to "Orvik"
    MenuBar bar = app::app_menu(ctx);
    std::vector<std::string> titles;
    for (const auto& s : bar.submenus) titles.push_back(s.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Orvik", "File", "Edit", "View", "Window", "Help"}));
    const auto& first = bar.submenus[0].items;
    ASSERT_EQ(first.size(), 9u);
    EXPECT_EQ(first[0].role, MenuRole::About);
    EXPECT_EQ(first[0].title, "About Orvik");
    EXPECT_EQ(first[0].about->version, "0.5.0");
    EXPECT_EQ(first[1].id, "check-for-updates");
    EXPECT_EQ(first[1].title, "Check for Updates\u2026");
    EXPECT_EQ(first[5].title, "Hide Orvik");
    EXPECT_EQ(first[8].title, "Quit Orvik");
    std::vector<MenuRole> edit;
    for (const auto& i : bar.submenus[2].items) edit.push_back(i.role);
    EXPECT_EQ(edit, (std::vector<MenuRole>{MenuRole::Undo, MenuRole::Redo, MenuRole::Separator, MenuRole::Cut,
                                           MenuRole::Copy, MenuRole::Paste, MenuRole::SelectAll}));
    EXPECT_TRUE(bar.submenus[4].window_menu);
    EXPECT_TRUE(bar.submenus[5].help_menu);
    EXPECT_TRUE(bar.submenus[5].items.empty());
}

// The scan's rules over a scripted browser: listening time, what a resolved service becomes,
// one box per host and port in key order, and the failures.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "box_store/store.hpp"
#include "core/json.hpp"
#include "lib/dispatch.hpp"
#include "mdns/discover.hpp"
#include "platform/headless/headless.hpp"
#include "../support/temp_dir.hpp"

using namespace orvik;
using namespace orvik::mdns;
using namespace std::chrono_literals;

namespace {

// The parameters are not in the struct's order: addresses come last here because most cases need
// none, while ResolvedService takes them before the port.
ResolvedService service(std::string fullname, std::string host, std::uint16_t port,
                        std::vector<TxtProperty> txt = {}, std::vector<IpAddress> addresses = {}) {
    return ResolvedService{std::move(fullname), std::move(host), std::move(addresses), port, std::move(txt)};
}

IpAddress v4(std::string t) { return {IpAddress::Family::V4, std::move(t)}; }
IpAddress v6(std::string t) { return {IpAddress::Family::V6, std::move(t)}; }

// Kinds that carry no service, such as SearchStarted, use the empty default.
Received event(Event::Kind kind, ResolvedService s = {}) {
    Received r{Received::Status::Event};
    r.event = Event{kind, std::move(s)};
    return r;
}
Received resolved(ResolvedService s) { return event(Event::Kind::ServiceResolved, std::move(s)); }

// A browser that hands out its script one step per receive, then lets the deadline pass.
struct Script {
    // Handed out in order, one per receive. Once they run out, each further receive reports that
    // the deadline has passed.
    std::vector<Received> steps;
    // Empty means the step succeeds; any text makes creating the daemon or starting the browse
    // fail with it.
    std::string create_error, browse_error;
    // What the scan did with it.
    std::vector<Clock::time_point> deadlines;
    int shutdowns = 0;
    std::string browsed_type;
};

// Holds the script by reference, so the Script must outlive the scan. That is also how a test can
// read the deadlines after the scan has ended.
class ScriptedBrowse final : public Browse {
public:
    explicit ScriptedBrowse(Script& s) : s_(s) {}
    Received receive_until(Clock::time_point deadline) override {
        // Recorded before the answer is chosen, so the closing wait counts too: an empty script
        // gives one deadline, and n events followed by the end give n + 1.
        s_.deadlines.push_back(deadline);
        if (next_ < s_.steps.size()) return s_.steps[next_++];
        // Returns at once without sleeping, so a scan of 10000 ms costs a test no time.
        return Received{Received::Status::DeadlinePassed};
    }

private:
    Script& s_;
    std::size_t next_ = 0;
};

class ScriptedDaemon final : public Daemon {
public:
    explicit ScriptedDaemon(Script& s) : s_(s) {}
    std::expected<std::unique_ptr<Browse>, std::string> browse(std::string_view type) override {
        // The type is noted before a scripted error is returned, so it is known even for a browse
        // that fails.
        s_.browsed_type = std::string(type);
        if (!s_.browse_error.empty()) return std::unexpected(s_.browse_error);
        return std::make_unique<ScriptedBrowse>(s_);
    }
    // Counted and not just flagged, so that a second shutdown would show up as 2.
    void shutdown() override { ++s_.shutdowns; }

private:
    Script& s_;
};

// The lambda refers to the caller's script and must not outlive it. A create error returns before
// a daemon exists, so such a scan has nothing to shut down.
DaemonFactory factory(Script& s) {
    return [&s]() -> std::expected<std::unique_ptr<Daemon>, std::string> {
        if (!s.create_error.empty()) return std::unexpected(s.create_error);
        return std::make_unique<ScriptedDaemon>(s);
    };
}

// Folds both outcomes into one string, so a test compares a single text: the box list as JSON, or
// "error " with the code and message.
std::string scan_text(Script& s, std::optional<std::uint64_t> timeout = 2000) {
    auto r = mdns_browse_boxes(timeout, factory(s));
    if (!r) return "error " + r.error().code + ": " + r.error().message;
    return dump_compact(discovered_boxes_json(*r));
}

}  // namespace

TEST(MdnsScan, ListeningTimeIsTheGivenOneFrom1To10000MsElse3000) {
    struct Case {
        std::optional<std::uint64_t> given;
        std::chrono::milliseconds expected;
    };
    // A value out of range is not clamped to the nearest limit: 10001 gives the default 3000 ms
    // and not 10000, and 0 gives 3000 and not 1. Both ends, 1 and 10000, are themselves accepted.
    for (const auto& c : std::vector<Case>{{std::nullopt, 3000ms},
                                           {0, 3000ms},
                                           {1, 1ms},
                                           {1500, 1500ms},
                                           {10000, 10000ms},
                                           {10001, 3000ms},
                                           {UINT64_MAX, 3000ms}}) {
        EXPECT_EQ(listening_time(c.given), c.expected) << (c.given ? std::to_string(*c.given) : "none");

        // The scan waits until exactly that long after the browse started.
        Script s;
        // The scan reads the clock somewhere between these two readings, so its deadline must lie
        // between before + expected and after + expected. This gives exact limits without a
        // tolerance.
        auto before = Clock::now();
        ASSERT_TRUE(mdns_browse_boxes(c.given, factory(s)));
        auto after = Clock::now();
        // The script is empty, so the first receive already ends the scan.
        ASSERT_EQ(s.deadlines.size(), 1u);
        EXPECT_GE(s.deadlines[0], before + c.expected);
        EXPECT_LE(s.deadlines[0], after + c.expected);
        EXPECT_EQ(s.browsed_type, "_orvik._tcp.local.");
        EXPECT_EQ(s.shutdowns, 1);
    }
}

TEST(MdnsScan, AResolvedServiceBecomesABox) {
    struct Case {
        const char* what;
        ResolvedService in;
        const char* expected;  // the box as JSON, or "none"
    };
    const std::vector<Case> cases = {
        {"host loses its final dots, letter case stays",
         service("Dizad Ado._orvik._tcp.local.", "Orvik-A1B2.local.", 443),
         R"({"name":"Dizad Ado","host":"Orvik-A1B2.local","port":443,"public_host":null})"},
        {"name is cut at the instance's own dot", service("Lab 2.0._orvik._tcp.local.", "a.local", 80),
         R"({"name":"Lab 2","host":"a.local","port":80,"public_host":null})"},
        {"empty instance name", service("._orvik._tcp.local.", "a.local", 80),
         R"({"name":null,"host":"a.local","port":80,"public_host":null})"},
        {"a name without dots is whole", service("Plain", "a.local", 80),
         R"({"name":"Plain","host":"a.local","port":80,"public_host":null})"},
        {"empty host: the first IPv4 address",
         service("B._orvik._tcp.local.", "", 443, {}, {v6("fe80::1"), v4("192.168.1.20"), v4("10.0.0.1")}),
         R"({"name":"B","host":"192.168.1.20","port":443,"public_host":null})"},
        {"host of dots only counts as empty", service("B._orvik._tcp.local.", "..", 443, {}, {v4("192.168.1.20")}),
         R"({"name":"B","host":"192.168.1.20","port":443,"public_host":null})"},
        {"IPv6 addresses only: not listed", service("B._orvik._tcp.local.", "", 443, {}, {v6("fe80::1")}), "none"},
        {"a host that cannot stand in a URL is not used",
         service("B._orvik._tcp.local.", "evil.local/x?y#", 443, {}, {v4("192.168.1.20")}),
         R"({"name":"B","host":"192.168.1.20","port":443,"public_host":null})"},
        {"a host name with an underscore is used as it is (routers and responders hand them out)",
         service("B._orvik._tcp.local.", "my_box.local.", 443, {}, {v6("fe80::1")}),
         R"({"name":"B","host":"my_box.local","port":443,"public_host":null})"},
        {"an unusable host with IPv6 addresses only: not listed",
         service("B._orvik._tcp.local.", "bad host.local.", 443, {}, {v6("fe80::1")}), "none"},
        {"public host trimmed of white space and final dots, key case ignored",
         service("B._orvik._tcp.local.", "b.local.", 443, {{"PUBLIC_HOSTNAME", " box.example.net. "}}),
         R"({"name":"B","host":"b.local","port":443,"public_host":"box.example.net"})"},
        {"public host empty", service("B._orvik._tcp.local.", "b.local.", 443, {{"public_hostname", ""}}),
         R"({"name":"B","host":"b.local","port":443,"public_host":null})"},
        {"public host without a value",
         service("B._orvik._tcp.local.", "b.local.", 443, {{"public_hostname", std::nullopt}}),
         R"({"name":"B","host":"b.local","port":443,"public_host":null})"},
        {"public host that is not UTF-8",
         service("B._orvik._tcp.local.", "b.local.", 443, {{"public_hostname", "box\xff.example.net"}}),
         R"({"name":"B","host":"b.local","port":443,"public_host":null})"},
        {"public host that cannot stand in a URL",
         service("B._orvik._tcp.local.", "b.local.", 443, {{"public_hostname", "box.example.net/@evil"}}),
         R"({"name":"B","host":"b.local","port":443,"public_host":null})"},
        {"other TXT properties are ignored, the first public host counts",
         service("B._orvik._tcp.local.", "b.local.", 443,
                 {{"version", "1"}, {"public_hostname", "one.example.net"}, {"public_hostname", "two.example.net"}}),
         R"({"name":"B","host":"b.local","port":443,"public_host":"one.example.net"})"},
        {"an instance name that is not UTF-8 is still shown",
         service("Caf\xe9._orvik._tcp.local.", "b.local", 1),
         "{\"name\":\"Caf\xEF\xBF\xBD\",\"host\":\"b.local\",\"port\":1,\"public_host\":null}"},
    };
    for (const auto& c : cases) {
        auto box = discovered_box(c.in);
        // There is JSON output for lists only, so the box is put in a list of one and taken out
        // again.
        std::string got = box ? dump_compact(discovered_boxes_json({*box})[0]) : "none";
        EXPECT_EQ(got, c.expected) << c.what;
    }
    // The key lowers the host's letters while the box keeps them as announced. That lets two
    // spellings of one host meet under one key.
    auto box = discovered_box(service("X._orvik._tcp.local.", "Orvik-A1B2.local.", 443));
    ASSERT_TRUE(box);
    EXPECT_EQ(box_key(*box), "orvik-a1b2.local:443");
}

TEST(MdnsScan, OneBoxPerHostAndPortLatestWinsInKeyOrder) {
    Script s;
    const std::string type = "._orvik._tcp.local.";
    // Twelve steps, with kinds other than ServiceResolved in between, which must neither add nor
    // remove a box. Three usable results share the key orvik-a1b2.local:443, and the one named
    // Other comes last.
    s.steps = {
        event(Event::Kind::SearchStarted),
        event(Event::Kind::ServiceFound),
        resolved(service("Lab" + type, "Orvik-A1B2.local.", 80)),
        resolved(service("Lab" + type, "Orvik-A1B2.local.", 8443)),
        resolved(service("Lab" + type, "Orvik-A1B2.local.", 443, {{"public_hostname", "old.example.net"}})),
        resolved(service("Lab" + type, "", 443, {}, {v6("fe80::1")})),  // unusable: dropped
        event(Event::Kind::ServiceRemoved),                               // removes nothing
        // Seen again (a TXT change) and under a second name on the same host and port.
        resolved(service("Lab" + type, "orvik-a1b2.local.", 443, {{"public_hostname", "new.example.net"}})),
        resolved(service("Other" + type, "ORVIK-A1B2.LOCAL", 443, {{"public_hostname", "new.example.net"}})),
        resolved(service("Aardvark" + type, "zed.local", 1)),
        event(Event::Kind::SearchStopped),
        resolved(service("Zed" + type, "192.168.1.9", 2)),
    };
    // Keys are ordered as text, ports included, so for the same host 443 comes before 80 and 80
    // before 8443. Other replaces the whole earlier entry, its capital host spelling too, yet
    // sorts by its lower-case key.
    EXPECT_EQ(scan_text(s),
              R"([{"name":"Zed","host":"192.168.1.9","port":2,"public_host":null},)"
              R"({"name":"Other","host":"ORVIK-A1B2.LOCAL","port":443,"public_host":"new.example.net"},)"
              R"({"name":"Lab","host":"Orvik-A1B2.local","port":80,"public_host":null},)"
              R"({"name":"Lab","host":"Orvik-A1B2.local","port":8443,"public_host":null},)"
              R"({"name":"Aardvark","host":"zed.local","port":1,"public_host":null}])");
    EXPECT_EQ(s.shutdowns, 1);
    // Every wait aimed at the one deadline.
    for (auto d : s.deadlines) EXPECT_EQ(d, s.deadlines.front());
}

TEST(MdnsScan, ADaemonThatGoesEndsTheScanWithWhatWasFound) {
    Script s;
    // Gone stands before B, so B must never be read.
    s.steps = {resolved(service("A._orvik._tcp.local.", "a.local", 1)), Received{Received::Status::Gone},
               resolved(service("B._orvik._tcp.local.", "b.local", 2))};
    // Losing the daemon is not an error: A, found before it went, is still returned.
    EXPECT_EQ(scan_text(s, 10000), R"([{"name":"A","host":"a.local","port":1,"public_host":null}])");
    // One wait brought A and one brought Gone. A third would mean the scan went on after the
    // daemon had left.
    EXPECT_EQ(s.deadlines.size(), 2u);
    EXPECT_EQ(s.shutdowns, 1);

    Script empty;
    // Finding nothing is a success with an empty list, not an error.
    EXPECT_EQ(scan_text(empty), "[]");
}

TEST(MdnsScan, HoldsABoundedNumberOfBoxes) {
    Script s;
    // Ten boxes more than the limit. Starting at 1000 keeps the numbers at equal length for a
    // limit of this size, so text order is also the order of arrival and the last box held can be
    // worked out.
    for (std::size_t i = 0; i < kMaxBoxes + 10; ++i)
        s.steps.push_back(resolved(service("B._orvik._tcp.local.", "h" + std::to_string(1000 + i) + ".local", 1)));
    // A box already held is still updated.
    s.steps.push_back(resolved(service("Again._orvik._tcp.local.", "h1000.local", 1)));
    // The update arrives when the list is already full, so a limit checked before looking for an
    // existing key would lose it.
    auto r = mdns_browse_boxes(2000, factory(s));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), kMaxBoxes);
    EXPECT_EQ(r->front().host, "h1000.local");
    EXPECT_EQ(r->front().name, "Again");
    // The first kMaxBoxes arrivals stay and the ten after them are dropped; no box is pushed out
    // to make room.
    EXPECT_EQ(r->back().host, "h" + std::to_string(1000 + kMaxBoxes - 1) + ".local");
}

TEST(MdnsScan, FailuresAreNetworkErrorsThatForgetTheAnsweringAddress) {
    // A paired box whose address was remembered: a name, so it is kept.
    orvik::testing::PrivateDir dir("orvik-mdns");
    ::setenv("ORVIK_DATA_DIR", dir.path().c_str(), 1);
    // The store remembers things between calls, so what earlier tests left there is cleared before
    // the record is saved and read.
    box::detail::reset_caches_for_tests();
    box::BoxRecord r;
    r.host = "localhost";
    r.port = 1;  // nothing listens: refused at once
    r.scheme = "http";
    box::save_box_files(r);
    (void)box::box_base_url();
    // This has to hold before each failure: if nothing were remembered, finding nothing afterwards
    // would prove nothing. The box_base_url call above is what fills it.
    ASSERT_EQ(box::detail::resolved_host_peek(), "localhost");

    Script no_daemon;
    no_daemon.create_error = "Daemon not running";
    EXPECT_EQ(scan_text(no_daemon), "error network_error: Failed to create mDNS daemon: Daemon not running");
    // The address is forgotten even though the failure came before a daemon existed.
    EXPECT_EQ(box::detail::resolved_host_peek(), std::nullopt);

    (void)box::box_base_url();
    // The failure before cleared the address, so it is looked up again for the next one.
    ASSERT_EQ(box::detail::resolved_host_peek(), "localhost");
    Script no_browse;
    no_browse.browse_error = "Bad state";
    EXPECT_EQ(scan_text(no_browse), "error network_error: Failed to start mDNS browse: Bad state");
    EXPECT_EQ(no_browse.shutdowns, 1);  // the daemon is let go
    EXPECT_EQ(box::detail::resolved_host_peek(), std::nullopt);

    // A scan the closing pool never runs fails the same way.
    (void)box::box_base_url();
    ASSERT_EQ(box::detail::resolved_host_peek(), "localhost");
    runtime::StateRegistry state;
    platform::HeadlessServices platform;
    runtime::BlockingPool closed;
    // Shut down before the dispatcher gets it, so the pool turns the scan away and no real network
    // browse starts.
    closed.shutdown();
    Dispatcher d{Context{state, platform}, closed};
    register_mdns_commands(d);
    std::optional<Reply> reply;
    // Dispatch returns true because the command is known; the failure itself comes through the
    // reply callback. The reply is checked straight away, so it must have been delivered by the
    // time dispatch returns.
    ASSERT_TRUE(d.dispatch_command(Call{"mdns_browse", Json::object(), nullptr, [&](Reply r) { reply = std::move(r); }}));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(dump_compact(reply->value), R"({"code":"network_error","message":"Scan failed: task was cancelled"})");
    EXPECT_EQ(box::detail::resolved_host_peek(), std::nullopt);

    // Clears what this test left in the caches, so that later tests do not see its box.
    box::detail::reset_caches_for_tests();
    ::unsetenv("ORVIK_DATA_DIR");
}

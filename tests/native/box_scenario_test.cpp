// The box commands end to end: orvik-dispatch against the double, files compared byte for byte.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "box_double/box_double.hpp"
#include "box_store/store.hpp"

using namespace std::chrono_literals;
using auth_test::Dispatch;
using auth_test::error_json;
using auth_test::file_mode;
using auth_test::read_text;
using auth_test::TempDir;
using auth_test::write_text;
using orvik::Json;
using orvik::testing::BoxDouble;
using orvik::testing::Reply;

namespace {

// Points orvik-dispatch at the test's temporary directory, so the files a command writes are the
// ones the test reads back. Two Dispatch objects built from the same dir therefore work on the
// same stored files.
std::map<std::string, std::string> env_for(const TempDir& dir) { return {{"ORVIK_DATA_DIR", dir.path.string()}}; }

// The contains check comes first because indexing a const JSON object by a key it lacks is not
// allowed. When the call ended the other way, the placeholder string takes part in the comparison,
// so the mismatch shows up in the failure text.
Json resolved(const Json& line) { return line.contains("resolve") ? line["resolve"] : Json("<no resolve>"); }
Json rejected(const Json& line) { return line.contains("reject") ? line["reject"] : Json("<no reject>"); }

bool no_tmp_files(const TempDir& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        if (e.path().extension() == ".tmp") return false;
    return true;
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold for non-ASCII bytes.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Follows one successful add from the reply through both files to the request the box saw. The
// name is the source of lan_host: "Desk orvik-A1B2" gives "orvik-a1b2.local", in lower case.
TEST(BoxScenario, ManualAddWritesBothFilesExactly) {
    TempDir dir;
    BoxDouble box;
    const std::string p = std::to_string(box.port());
    Dispatch d(env_for(dir));
    auto a = d.call("box_manual_add", {{"host", "127.0.0.1"}, {"port", box.port()}, {"scheme", "http"},
                                       {"name", "Desk orvik-A1B2"}, {"publicHost", nullptr}});
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(resolved(a).dump(), R"({"name":"Desk orvik-A1B2","host":"127.0.0.1","port":)" + p +
                                      R"(,"scheme":"http","pinned":false,"lan_host":"orvik-a1b2.local","public_host":null})");
    // The stored record differs from the reply in one field: the file holds pinned_cert_sha256
    // itself, while the reply carries just the boolean pinned. The recents file wraps the same
    // bytes in an array.
    const std::string record = R"({"name":"Desk orvik-A1B2","host":"127.0.0.1","port":)" + p +
                               R"(,"scheme":"http","pinned_cert_sha256":null,"lan_host":"orvik-a1b2.local","public_host":null})";
    EXPECT_EQ(read_text(dir.file("box.json")), record);
    EXPECT_EQ(read_text(dir.file("box-recents.json")), "[" + record + "]");
    EXPECT_EQ(file_mode(dir.file("box.json")), 0600u);
    EXPECT_EQ(file_mode(dir.file("box-recents.json")), 0600u);
    EXPECT_TRUE(no_tmp_files(dir));

    // Adding a box costs exactly one request, and it carries no credentials, since the box is not
    // yet known at that point.
    auto reqs = box.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/v1/models");
    EXPECT_EQ(reqs[0].header_count("Authorization"), 0u);

    EXPECT_EQ(resolved(d.call("box_current")), resolved(a));
    EXPECT_EQ(resolved(d.call("box_recents")), Json::array({resolved(a)}));
}

TEST(BoxScenario, ManualAddChecksTheBoxFirst) {
    TempDir dir;
    BoxDouble box;
    Dispatch d(env_for(dir));
    // A 404 on the models path counts as a failed check, so nothing may be stored. The 401 set up
    // further down passes the same check: it shows that the service is there and merely wants a
    // sign-in.
    box.on("GET", "/v1/models", Reply::empty(404));
    EXPECT_EQ(rejected(d.call("box_manual_add", {{"host", "127.0.0.1"}, {"port", box.port()}, {"scheme", "http"}})),
              error_json("bad_request", "Box returned HTTP 404"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("box.json")));

    // "HTTP" is not "http": checked over https with the standard check, which refuses a self-signed box.
    BoxDouble tls(BoxDouble::Options{.https = true});
    auto upper_scheme = d.call("box_manual_add", {{"host", "127.0.0.1"}, {"port", tls.port()}, {"scheme", "HTTP"}});
    EXPECT_EQ(rejected(upper_scheme)["code"], "network_error");
    EXPECT_TRUE(rejected(upper_scheme)["message"].get<std::string>().starts_with("Failed to reach box: ")) << upper_scheme;
    // The handshake is seen by the double but no request follows, which places the refusal in the
    // certificate check and not in the connection.
    EXPECT_TRUE(tls.wait_for_handshakes(1, 1min));
    EXPECT_EQ(tls.request_count(), 0u);

    box.on("GET", "/v1/models", Reply::json(401, R"({"error":"auth"})"));

    EXPECT_EQ(resolved(d.call("box_manual_add", {{"host", "127.0.0.1"}, {"port", box.port()}, {"scheme", "http"}}))["host"],
              "127.0.0.1");

    // A host that cannot stand in a URL is not spliced into one.
    for (const std::string& host : {std::string("127.0.0.1:1@127.0.0.2"), std::string("127.0.0.1\0x", 11)}) {
        auto bad = d.call("box_manual_add", {{"host", host}, {"port", box.port()}, {"scheme", "http"}});
        EXPECT_EQ(rejected(bad), error_json("network_error", "Failed to reach box: invalid host name")) << bad;
    }
    // The two requests are the 404 and the 401 calls. The hosts refused in the loop added none.
    EXPECT_EQ(box.requests().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("session.json")));

    // 70000 is above 65535, the largest u16, so the call fails while its arguments are read. That
    // rejection is a plain string, not an object with code and message.
    EXPECT_EQ(rejected(d.call("box_manual_add", {{"host", "127.0.0.1"}, {"port", 70000}})),
              Json("invalid args `port` for command `box_manual_add`: invalid value: integer `70000`, expected u16"));
}

// One box goes through its whole life here: fetch, refused enrolment, enrolment, pinned use, a
// changed certificate and the return of the old one. The steps build on each other's files and
// counters, so their order matters.
TEST(BoxScenario, TrustPinAndCertificateChange) {
    TempDir dir;
    BoxDouble box(BoxDouble::Options{.https = true, .ipv6 = true});
    const auto original = box.certificate();
    const std::string p = std::to_string(box.port());
    write_text(dir.file("session.json"), "{}");
    Dispatch d(env_for(dir));

    auto cert = resolved(d.call("box_fetch_cert", {{"host", "127.0.0.1"}, {"port", box.port()}}));
    EXPECT_EQ(cert, (Json{{"sha256_hex", original.sha256_hex}, {"subject", "orvik-test"}, {"not_after", original.not_after}}));
    EXPECT_EQ(cert.dump(), R"({"sha256_hex":")" + original.sha256_hex + R"(","subject":"orvik-test","not_after":")" +
                               original.not_after + R"("})");

    // The hash has the right length but belongs to no certificate in the test, so the refusal
    // comes from the comparison and not from the format.
    auto wrong = d.call("box_enrol", {{"host", "127.0.0.1"}, {"port", box.port()}, {"expectedSha256", std::string(64, 'a')}});
    EXPECT_EQ(rejected(wrong), error_json("bad_request",
                                          "Certificate fingerprint mismatch. The provided hash does not match the server's certificate."));
    EXPECT_FALSE(std::filesystem::exists(dir.file("box.json")));

    // The pin is passed in upper case and expected in the file in that same form, so a change that
    // stores it in lower case fails here. The pinned request further down must still match it
    // against the certificate.
    const std::string pin = upper(original.sha256_hex);
    auto enrol = d.call("box_enrol", {{"host", "127.0.0.1"}, {"port", box.port()}, {"expectedSha256", pin},
                                      {"publicHost", "localhost"}, {"name", nullptr}});
    // With a null name there is nothing to derive a ".local" name from, and lan_host takes the
    // host as given.
    EXPECT_EQ(resolved(enrol).dump(), R"({"name":null,"host":"127.0.0.1","port":)" + p +
                                          R"(,"scheme":"https","pinned":true,"lan_host":"127.0.0.1","public_host":"localhost"})");
    const std::string record = R"({"name":null,"host":"127.0.0.1","port":)" + p + R"(,"scheme":"https","pinned_cert_sha256":")" +
                               pin + R"(","lan_host":"127.0.0.1","public_host":"localhost"})";
    EXPECT_EQ(read_text(dir.file("box.json")), record);
    EXPECT_EQ(read_text(dir.file("box-recents.json")), "[" + record + "]");
    EXPECT_EQ(file_mode(dir.file("box.json")), 0600u);
    EXPECT_TRUE(no_tmp_files(dir));
    EXPECT_TRUE(std::filesystem::exists(dir.file("session.json")));  // no box before: nobody to sign out
    // The box was contacted three times by now, yet no HTTP request was made: fetching and
    // enrolling need the handshake alone.
    EXPECT_EQ(box.request_count(), 0u);

    // The pinned client reaches the box.
    auto version = d.call("box_meta_version");
    EXPECT_EQ(resolved(version)["enforcement"], "none") << version.dump();
    EXPECT_EQ(box.request_count(), 1u);

    // The box changes its certificate: pinned requests fail before any request byte.
    box.set_certificate(orvik::testing::make_self_signed("orvik-test"));
    // Resets the count after the successful version call, so that the zero expected below speaks
    // for the failed call alone.
    box.clear_requests();
    auto failed = rejected(d.call("box_meta_version"));
    EXPECT_EQ(failed["code"], "network_error");
    EXPECT_TRUE(failed["message"].get<std::string>().starts_with("Request failed: ")) << failed;
    EXPECT_NE(failed["message"].get<std::string>().find("pinned cert mismatch"), std::string::npos) << failed;
    EXPECT_EQ(box.request_count(), 0u);

    // The failed request's handshake may be recorded a little after the reply: wait until the
    // count settles so the reconnect below is measured alone.
    auto before = box.handshakes().size();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(150ms);
        const auto now = box.handshakes().size();
        if (now == before) break;
        before = now;
    }
    auto changed = d.call("box_reconnect", {{"host", "127.0.0.1"}, {"port", box.port()}});
    EXPECT_EQ(rejected(changed),
              error_json("bad_request", "Certificate changed since you last connected. Enter the address again to re-trust this box."));
    EXPECT_TRUE(box.wait_for_handshakes(before + 1, 1min));
    // The wait above proves that one handshake took place. The pause gives a second attempt time
    // to appear, so that the exact count below can catch it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(box.handshakes().size(), before + 1);  // "localhost" was not tried

    // Back to the trusted certificate: reconnect by the other name works and keeps the session.
    box.set_certificate(original);
    auto back = d.call("box_reconnect", {{"host", "LOCALHOST"}, {"port", box.port()}});
    EXPECT_EQ(resolved(back), resolved(enrol));
    EXPECT_TRUE(std::filesystem::exists(dir.file("session.json")));
    // The host is known but the port is not, so a recent connection must match on both. The port
    // is 1, or 2 if the box itself listens on 1, and so differs from the stored one in either
    // case.
    EXPECT_EQ(rejected(d.call("box_reconnect", {{"host", "127.0.0.1"}, {"port", box.port() == 1 ? 2 : 1}})),
              error_json("bad_request", "That box is not in your recent connections."));
}

TEST(BoxScenario, EnrolOfAnotherBoxSignsOut) {
    TempDir dir;
    BoxDouble first(BoxDouble::Options{.https = true});
    BoxDouble second(BoxDouble::Options{.https = true, .certificate = orvik::testing::make_self_signed("two")});
    Dispatch d(env_for(dir));
    ASSERT_TRUE(resolved(d.call("box_enrol", {{"host", "127.0.0.1"}, {"port", first.port()},
                                              {"expectedSha256", first.certificate().sha256_hex}}))
                    .is_object());
    // Written after the first enrolment, so its disappearance can be put down to the second one.
    write_text(dir.file("session.json"), "{}");
    auto two = d.call("box_enrol", {{"host", "127.0.0.1"}, {"port", second.port()},
                                    {"expectedSha256", second.certificate().sha256_hex}});
    EXPECT_EQ(resolved(two)["port"], second.port());
    EXPECT_FALSE(std::filesystem::exists(dir.file("session.json")));
    EXPECT_EQ(resolved(d.call("box_recents")).size(), 2u);
}

// The two peers fail at different stages, and the message names the stage: the closed port at the
// TCP connect, the other after connecting, during the handshake. For the latter just the prefix is
// compared.
TEST(BoxScenario, FetchCertFailures) {
    TempDir dir;
    Dispatch d(env_for(dir));
    orvik::testing::ClosedPort closed;
    EXPECT_EQ(rejected(d.call("box_fetch_cert", {{"host", "127.0.0.1"}, {"port", closed.port()}})),
              error_json("network_error", "Failed to fetch certificate: TCP connect failed: Connection refused"));
    orvik::testing::SilentPeer closing(true);
    auto r = rejected(d.call("box_fetch_cert", {{"host", "127.0.0.1"}, {"port", closing.port()}}));
    EXPECT_TRUE(r["message"].get<std::string>().starts_with("Failed to fetch certificate: TLS handshake failed: ")) << r;
}

// Five stored records cover the ways a probe can end, and the results are checked by index, so the
// reply must keep the order of the file.
TEST(BoxScenario, ProbeRecents) {
    TempDir dir;
    BoxDouble open_box;
    BoxDouble tls_box(BoxDouble::Options{.https = true});
    orvik::testing::ClosedPort closed;
    orvik::testing::SilentPeer silent;
    using orvik::box::BoxRecord;
    // Name, lan_host and public_host stay at their defaults, so a record made here has a single
    // address to try unless the test sets another.
    auto r = [](std::string host, std::uint16_t port, std::string scheme, std::optional<std::string> pin) {
        BoxRecord b;
        b.host = std::move(host);
        b.port = port;
        b.scheme = std::move(scheme);
        b.pinned_cert_sha256 = std::move(pin);
        return b;
    };
    BoxRecord second_name = r("127.0.0.9", open_box.port(), "http", std::nullopt);
    second_name.lan_host = "127.0.0.1";  // only the second name answers
    write_text(dir.file("box-recents.json"),
               orvik::box::box_records_to_text({
                   r("127.0.0.1", closed.port(), "http", std::nullopt),
                   second_name,
                   r("127.0.0.1", tls_box.port(), "https", tls_box.certificate().sha256_hex),
                   r("127.0.0.1", tls_box.port(), "https", std::string(64, 'b')),
                   r("127.0.0.1", silent.port(), "https", tls_box.certificate().sha256_hex),
               }));
    // A 403 still counts as reachable: the box answered, even if it refuses this caller.
    open_box.on("GET", "/v1/models", Reply::empty(403));
    Dispatch d(env_for(dir));
    auto out = resolved(d.call("box_probe_recents"));
    ASSERT_TRUE(out.is_array()) << out;
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0].dump(), R"({"host":"127.0.0.1","port":)" + std::to_string(closed.port()) + R"(,"reachable":false})");
    // The result carries the record's own host, although it was lan_host that answered. The caller
    // can thus match it to the stored entry.
    EXPECT_EQ(out[1]["host"], "127.0.0.9");
    EXPECT_EQ(out[1]["reachable"], true);
    EXPECT_EQ(out[2]["reachable"], true);
    // Same box and port as the entry before, with a wrong pin: an open port and a finished TLS
    // exchange are not enough.
    EXPECT_EQ(out[3]["reachable"], false);
    EXPECT_EQ(out[4]["reachable"], false);  // the silent one: its probe has a deadline
    EXPECT_EQ(tls_box.request_count(), 0u);  // pinned boxes are checked by their certificate alone

    // Without a recents file the command resolves to an empty list; it does not reject.
    std::filesystem::remove(dir.file("box-recents.json"));
    Dispatch empty(env_for(dir));
    EXPECT_EQ(resolved(empty.call("box_probe_recents")), Json::array());
}

// Plain http boxes are judged by status and time: 401 is reachable and 404 is not.
TEST(BoxScenario, ProbeRecentsStatuses) {
    TempDir dir;
    BoxDouble ok401, no404, slow;
    ok401.on("GET", "/v1/models", Reply::empty(401));
    no404.on("GET", "/v1/models", Reply::empty(404));
    // The reply would be a good 200, but it comes after 1.9 seconds and is expected to be too
    // late. Raising the probe's deadline above that value breaks this test.
    slow.on("GET", "/v1/models", Reply::json(200, "{}").with_delay(1900ms));
    std::vector<orvik::box::BoxRecord> list;
    for (auto* b : {&ok401, &no404, &slow}) {
        orvik::box::BoxRecord r;
        r.host = "127.0.0.1";
        r.port = b->port();
        r.scheme = "http";
        list.push_back(r);
    }
    write_text(dir.file("box-recents.json"), orvik::box::box_records_to_text(list));
    Dispatch d(env_for(dir));
    auto out = resolved(d.call("box_probe_recents"));
    ASSERT_EQ(out.size(), 3u) << out;
    EXPECT_EQ(out[0]["reachable"], true);
    EXPECT_EQ(out[1]["reachable"], false);
    EXPECT_EQ(out[2]["reachable"], false);
}

// Clearing removes the current box and the session but leaves the recents byte for byte. The
// second call finds nothing to remove and must still resolve to null.
TEST(BoxScenario, ClearTwiceKeepsRecents) {
    TempDir dir;
    BoxDouble box;
    Dispatch d(env_for(dir));
    ASSERT_TRUE(resolved(d.call("box_manual_add", {{"host", "127.0.0.1"}, {"port", box.port()}, {"scheme", "http"}})).is_object());
    // Written by hand because adding a box creates no session, and without the file the check for
    // its removal would prove nothing.
    write_text(dir.file("session.json"), "{}");
    const std::string recents = read_text(dir.file("box-recents.json"));
    EXPECT_EQ(resolved(d.call("box_clear")), Json(nullptr));
    EXPECT_EQ(resolved(d.call("box_clear")), Json(nullptr));
    EXPECT_FALSE(std::filesystem::exists(dir.file("box.json")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("session.json")));
    EXPECT_EQ(read_text(dir.file("box-recents.json")), recents);
    EXPECT_EQ(resolved(d.call("box_current")), Json(nullptr));
    EXPECT_EQ(resolved(d.call("box_recents")).size(), 1u);
}

// Checks what the reader accepts from disk. A file it cannot accept leads to "no box" or an empty
// list, not to a rejected call.
TEST(BoxScenario, StoredFilesAsRead) {
    TempDir dir;
    // A record may also be an array, read by position in the order of the record's fields: name,
    // host, port, scheme, certificate pin, lan_host, public_host.
    write_text(dir.file("box.json"), R"(["N","10.0.0.5",8443,"https","",null,null])");
    // The second port is written as the float 443.0. The expected reply is an empty list, so the
    // entry before it is not kept on its own either.
    write_text(dir.file("box-recents.json"), R"([{"host":"a","port":1,"scheme":"https"},{"host":"b","port":443.0,"scheme":"https"}])");
    {
        // The scope ends this Dispatch before box.json is replaced, and a new one then reads the
        // new text.
        Dispatch d(env_for(dir));
        EXPECT_EQ(resolved(d.call("box_current")).dump(),
                  R"({"name":"N","host":"10.0.0.5","port":8443,"scheme":"https","pinned":true,"lan_host":null,"public_host":null})");
        EXPECT_EQ(resolved(d.call("box_recents")), Json::array());
    }
    // The key host appears twice. The record is refused as a whole; neither "h" nor "g" is picked.
    write_text(dir.file("box.json"), R"({"host":"h","port":443,"scheme":"https","host":"g"})");
    Dispatch d(env_for(dir));
    EXPECT_EQ(resolved(d.call("box_current")), Json(nullptr));
}

// A reader thread polls the recents file while adds and forgets rewrite it. A write that changed
// the file in place could be caught half done and would then fail to parse.
TEST(BoxScenario, ConcurrentAddAndForgetNeverLeaveAnUnreadableFile) {
    TempDir dir;
    BoxDouble box;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad{0};
    std::thread reader([&] {
        while (!done) {
            auto text = read_text(dir.file("box-recents.json"));
            // An empty text is skipped and not counted as bad, so the test makes no claim about
            // such reads.
            if (!text.empty()) {
                ++reads;
                if (!orvik::box::parse_box_recents(text)) ++bad;
            }
        }
    });
    Dispatch d(env_for(dir));
    std::vector<int> ids;
    // Calls are sent without waiting for replies, which lets many be pending at once. The name
    // cycles through orvik-n0 to orvik-n6, so the content changes while host and port stay the
    // same.
    for (int i = 0; i < 1000; ++i) {
        ids.push_back(d.send("box_manual_add", {{"host", "127.0.0.1"}, {"port", box.port()}, {"scheme", "http"},
                                                {"name", "orvik-n" + std::to_string(i % 7)}}));
        ids.push_back(d.send("box_forget_recent", {{"host", "127.0.0.1"}, {"port", box.port()}}));
    }
    int answered = 0;
    for (int id : ids) {
        auto line = d.wait(id, 120s);
        // Rejected calls are not counted, so the expected 2000, two for each of the 1000 rounds,
        // means that every call resolved.
        if (line.contains("resolve")) ++answered;
    }
    // Must be set before the join, or the reader would loop forever. An ASSERT placed between the
    // thread's start and the join could return early and destroy a joinable thread, which
    // terminates the program.
    done = true;
    reader.join();
    EXPECT_EQ(answered, 2000);
    EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_TRUE(orvik::box::parse_box_recents(read_text(dir.file("box-recents.json"))));
    // Forgetting a recent entry leaves box.json in place, so it must still hold a full record
    // after the last forget.
    EXPECT_TRUE(orvik::box::parse_box_record(read_text(dir.file("box.json"))));
    EXPECT_TRUE(no_tmp_files(dir));
}

TEST(BoxScenario, Ipv6LiteralsGoInBrackets) {
    TempDir dir;
    BoxDouble box(BoxDouble::Options{.ipv6 = true});
    BoxDouble tls(BoxDouble::Options{.https = true, .ipv6 = true});
    Dispatch d(env_for(dir));
    auto added = d.call("box_manual_add", {{"host", "::1"}, {"port", box.port()}, {"scheme", "http"}});
    // The brackets belong to the URL alone: the stored host and lan_host stay the bare literal.
    EXPECT_EQ(resolved(added)["host"], "::1") << added;
    EXPECT_EQ(resolved(added)["lan_host"], "::1");
    EXPECT_EQ(resolved(d.call("box_meta_version"))["enforcement"], "none");  // base URL http://[::1]:port
    // One request is the check made by the add, the other the version call.
    EXPECT_EQ(box.request_count(), 2u);
    auto cert = resolved(d.call("box_fetch_cert", {{"host", "::1"}, {"port", tls.port()}}));
    EXPECT_EQ(cert["sha256_hex"], tls.certificate().sha256_hex) << cert;
    ASSERT_TRUE(tls.wait_for_handshakes(1, 1min));
    // TLS server names are for host names and not for address literals, so the client is expected
    // to send none for ::1.
    EXPECT_EQ(tls.handshakes()[0].server_name, "");
}

// A hostile box through the real commands and the client's real limits (15 s, 64 MiB): every
// call ends with a clear error in time. The slow body takes the whole 15 s; the others are quick.
TEST(BoxScenario, HostileRepliesEndWithinTheClientsLimits) {
    TempDir dir;
    BoxDouble box;
    // The body keeps arriving slowly, so a limit on the silence between pieces would not end the
    // call. It takes a limit on the reply as a whole.
    box.on("GET", "/v1/meta/version", Reply::trickle(200, BoxDouble::default_version_body, 1000ms));
    box.on("GET", "/v1/auth/capabilities", Reply::endless());
    const std::string long_error(1 << 20, 'e');
    auto env = env_for(dir);
    // The box is given through the environment, so no box has to be added and no box.json is
    // needed.
    env["ORVIK_BOX_URL"] = box.base_url();
    Dispatch d(env);

    auto t0 = std::chrono::steady_clock::now();
    // The slow call is sent without waiting, and the endless reply is handled while it is pending.
    // The clock starts before the send so that it covers the whole call.
    int slow = d.send("box_meta_version");
    EXPECT_EQ(rejected(d.call("auth_capabilities")),
              error_json("upstream_error", "Failed to parse response: reply body larger than 64 MiB"));

    auto version = d.wait(slow, 5min);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(rejected(version),
              error_json("upstream_error", "Failed to parse response: operation timed out while reading the reply body"));
    // Half a second below the 15 s limit leaves room for timer differences. The check shows that
    // the call did not fail early for another reason.
    EXPECT_GE(took, 14500ms);

    // A long error text reaches the caller bounded (4096 bytes and "…").
    box.on("GET", "/v1/meta/version", Reply::text(503, long_error));
    // The marker comes on top of the 4096 bytes: it is appended after the cut and does not count
    // towards it.
    EXPECT_EQ(rejected(d.call("box_meta_version")), error_json("upstream_error", std::string(4096, 'e') + "\u2026"));
}

// publicHost and name are stored in "box.json": control characters and overlong texts are
// refused before anything is sent or fetched, with nothing stored.
TEST(BoxScenario, PageTextsForTheRecordAreCheckedFirst) {
    TempDir dir;
    BoxDouble box;
    BoxDouble tls(BoxDouble::Options{.https = true});
    Dispatch d(env_for(dir));
    const std::string public_control = "The public host name contains a control character.";
    const std::string name_control = "The box name contains a control character.";
    struct Case {
        Json public_host;
        Json name;
        std::string message;
    };
    // The text with \x7f is split into two literals because a hex escape takes in every hex digit
    // that follows, and "b" is one. The 254 and 257 byte texts are each one byte over their limit.
    const Case cases[] = {
        {"box.example.net\r\nX: 1", nullptr, public_control},
        {"a\tb", nullptr, public_control},
        {"a\x7f" "b", nullptr, public_control},
        {nullptr, "Desk\n", name_control},
        {nullptr, "Desk \xc2\x85", name_control},  // U+0085, a C1 control
        {std::string(254, 'a'), nullptr, "The public host name is longer than 253 bytes."},
        {nullptr, std::string(257, 'n'), "The box name is longer than 256 bytes."},
    };
    // Both commands get the same texts next to otherwise valid arguments, including the right
    // fingerprint, so the text is what causes the refusal.
    for (const auto& c : cases) {
        auto add = d.call("box_manual_add", {{"host", "127.0.0.1"}, {"port", box.port()}, {"scheme", "http"},
                                             {"publicHost", c.public_host}, {"name", c.name}});
        EXPECT_EQ(rejected(add), error_json("bad_request", c.message));
        auto enrol = d.call("box_enrol", {{"host", "127.0.0.1"}, {"port", tls.port()},
                                          {"expectedSha256", tls.certificate().sha256_hex},
                                          {"publicHost", c.public_host}, {"name", c.name}});
        EXPECT_EQ(rejected(enrol), error_json("bad_request", c.message));
    }
    // Connections are counted and not requests, so even a bare connect or a certificate fetch
    // before the check would fail here.
    EXPECT_EQ(box.connection_count(), 0u);
    EXPECT_EQ(tls.connection_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("box.json")));

    // At the bounds, and with spaces and non-ASCII text, they are stored as before.
    auto ok = d.call("box_manual_add", {{"host", "127.0.0.1"}, {"port", box.port()}, {"scheme", "http"},
                                        {"publicHost", " " + std::string(249, 'p') + ".net "},
                                        {"name", "Büro " + std::string(250, 'n')}});
    ASSERT_TRUE(resolved(ok).is_object()) << ok;
    // The spaces are trimmed before the length is checked: 255 bytes were passed, and 249 plus the
    // 4 of ".net" leave exactly 253. The name is exactly 256 bytes, as "Büro " takes 6 in UTF-8,
    // so the limit counts bytes and not characters.
    EXPECT_EQ(resolved(ok)["public_host"], std::string(249, 'p') + ".net");
    EXPECT_EQ(resolved(ok)["name"], "Büro " + std::string(250, 'n'));
}

// "127.5" would reach 127.0.0.5 through the resolver, but it is no server name: refused before
// anything is connected to.
TEST(BoxScenario, CertificateFetchChecksTheNameFirst) {
    TempDir dir;
    Dispatch d(env_for(dir));
    for (const char* cmd : {"box_fetch_cert", "box_enrol"}) {
        Json args = {{"host", "127.5"}, {"port", 443}};
        // box_enrol also needs a hash. With one supplied, both commands reach the host name check
        // and give the same message.
        if (std::string(cmd) == "box_enrol") args["expectedSha256"] = std::string(64, 'a');
        EXPECT_EQ(rejected(d.call(cmd, args)), error_json("network_error", "Failed to fetch certificate: invalid server name"));
    }
}

// The empty tail is the control: the same texts must be readable without it, so the failures in
// the other rounds come from the appended bytes alone.
TEST(BoxScenario, ANulByteAfterTheValueMakesAFileOrReplyUnreadable) {
    using namespace std::string_literals;
    BoxDouble box;
    const std::string p = std::to_string(box.port());
    const std::string record = R"({"name":null,"host":"127.0.0.1","port":)" + p +
                               R"(,"scheme":"http","pinned_cert_sha256":null,"lan_host":null,"public_host":null})";
    const std::string session =
        R"({"access_token":"a","refresh_token":"r","user":{"id":"u","email":"e","name":null},"expires_at_unix":5})";
    // The s suffix keeps the NUL bytes. As plain literals both tails that begin with one would
    // turn into empty strings and test nothing.
    for (const std::string& tail : {""s, "\0GARBAGE"s, "\0"s}) {
        TempDir dir;
        write_text(dir.file("box.json"), record + tail);
        write_text(dir.file("box-recents.json"), "[" + record + "]" + tail);
        write_text(dir.file("session.json"), session + tail);
        box.on("GET", "/v1/meta/version", Reply::json(200, R"({"data":{"enforcement":"none"}})" + tail));
        Dispatch d(env_for(dir));
        const bool readable = tail.empty();
        EXPECT_EQ(resolved(d.call("box_current")).is_null(), !readable) << tail.size();
        EXPECT_EQ(resolved(d.call("box_recents")).size(), readable ? 1u : 0u) << tail.size();
        // A readable session file makes this true, and an unreadable one is treated like no
        // session.
        EXPECT_EQ(resolved(d.call("auth_is_locked")), Json(readable)) << tail.size();
        // With a damaged box.json the version call would have no box to ask. Restoring it lets the
        // request go out, so the reply's tail is the one thing left to fail on.
        if (!readable) write_text(dir.file("box.json"), record);  // the reply alone now
        Dispatch d2(env_for(dir));
        auto version = d2.call("box_meta_version");
        if (readable) {
            EXPECT_EQ(resolved(version)["enforcement"], "none") << version;
        } else {
            EXPECT_EQ(rejected(version)["code"], "upstream_error") << version;
            EXPECT_TRUE(rejected(version)["message"].get<std::string>().starts_with("Failed to parse response: "));
        }
    }
}

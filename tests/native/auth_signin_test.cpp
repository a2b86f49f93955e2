// Directory sign-in, enrolment and unlock: the commands in process against the box double,
// with the headless platform standing in for the windows and running the PAM service from a
// private configuration folder.
#include <stdlib.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "auth/commands.hpp"
#include "auth/directory.hpp"
#include "auth/state.hpp"
#include "auth_fixture.hpp"
#include "box_store/store.hpp"
#include "box_double/box_double.hpp"
#include "lib/dispatch.hpp"
#include "platform/headless/headless.hpp"
#include "platform/pam/device_owner.hpp"

using namespace std::chrono_literals;
using auth_test::Dispatch;
using auth_test::error_json;
using auth_test::read_text;
using auth_test::write_text;
using orvik::Json;
using orvik::testing::BoxDouble;
using orvik::testing::ClosedPort;
using orvik::testing::Reply;

namespace {

namespace fs = std::filesystem;

// Builds a session reply as the box would send it. The access token is pasted in unescaped, so
// pass text without quotes or backslashes. The user has no name key, which is why the poll test
// expects a null name: verify_body("A1", 3600) carries "expires_in":3600 as a number and a user
// with only id and email.
std::string verify_body(const std::string& access, long expires_in) {
    return R"({"access_token":")" + access + R"(","refresh_token":"R","token_type":"Bearer","expires_in":)" +
           std::to_string(expires_in) + R"(,"user":{"id":"u1","email":"a@b.c"}})";
}

// The dispatcher with the sign-in commands, the headless platform and a private data folder,
// pointed at a box double.
struct Signin : ::testing::Test {
    // Member order matters: the dispatcher is built from state and platform, so both have to be
    // declared before it, and the reverse order of destruction takes the dispatcher down first.
    auth_test::TempDir data;
    BoxDouble box;
    orvik::runtime::StateRegistry state;
    orvik::platform::HeadlessServices platform;
    orvik::Dispatcher d{orvik::Context{state, platform}};

    // The environment is shared by the whole process, and two tests point ORVIK_BOX_URL at a
    // closed port halfway through, so each fixture sets it afresh. ORVIK_AUTH_MODE is removed so
    // that a value inherited from the shell cannot choose the mode. setenv copies its arguments,
    // so the temporary string from base_url() may die afterwards.
    Signin() {
        ::setenv("ORVIK_DATA_DIR", data.path.c_str(), 1);
        ::setenv("ORVIK_BOX_URL", box.base_url().c_str(), 1);
        ::unsetenv("ORVIK_AUTH_MODE");
        state.manage<orvik::auth::AuthState>(auth);
        orvik::register_auth_commands(d);
    }
    // Although declared below the constructor, this initialiser runs before the constructor's
    // body, so state.manage gets a finished object. The fixture keeps its own pointer so that a
    // test can lock and change the same state the commands work on.
    std::shared_ptr<orvik::auth::AuthState> auth = std::make_shared<orvik::auth::AuthState>();

    // {"resolve": …} or {"reject": …}, as orvik-dispatch prints them.
    Json call(const std::string& name, Json args = Json::object()) {
        // The callback shares ownership of the promise, so the promise lasts as long as either
        // side needs it, whichever thread the reply comes from.
        auto promise = std::make_shared<std::promise<orvik::Reply>>();
        auto future = promise->get_future();
        orvik::Call c{name, std::move(args), nullptr, [promise](orvik::Reply r) { promise->set_value(std::move(r)); }};
        // Leave before waiting when no command has this name. The local pointer keeps the promise
        // alive, so a future that got no reply would block for good instead of reporting a broken
        // promise.
        if (!d.dispatch_command(std::move(c))) return Json{{"unmatched", name}};
        // Waits without a time limit, which makes each call synchronous for the tests. A command
        // that dropped its callback without replying would hang here.
        orvik::Reply r = future.get();
        return Json{{r.ok ? "resolve" : "reject", r.value}};
    }

    // Gives the address the sign-in window is showing, or nullopt when no such window is open, so
    // one comparison checks both that it is open and where it points.
    std::optional<std::string> sign_in_window() { return platform.web_window("microsoft-sign-in"); }
    fs::path session_file() const { return data.file("session.json"); }
};

Json network_error(const std::string& message) { return error_json("network_error", message); }

}  // namespace

TEST_F(Signin, TheMockBackEndAnswersLocallyAndSendsNothing) {
    {
        // The inner block ends the lock before the first command is called. Holding the guard
        // longer could leave a command waiting for a lock that this thread owns.
        auto guard = lock_auth_state(*auth);
        auth->data(guard).mock.emplace();
    }
    Json not_implemented = error_json("not_implemented", "On-box adapter not wired yet.");
    // Compared as printed text, so the key order (code, then message) is checked along with the
    // values.
    EXPECT_EQ(orvik::dump_compact(call("auth_directory_start", {{"email", "a@b.c"}})),
              R"({"reject":{"code":"not_implemented","message":"On-box adapter not wired yet."}})");
    // Polling twice shows that the mock does not move on by itself: the second answer is still
    // pending.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(call("auth_directory_poll", {{"ticket", "T"}}), Json({{"resolve", {{"pending", true}}}}));
    EXPECT_EQ(call("auth_enrolment_peek", {{"code", "c"}}), Json({{"reject", not_implemented}}));
    EXPECT_EQ(call("auth_enrolment_complete", {{"code", "c"}, {"password", "p"}}), Json({{"reject", not_implemented}}));
    EXPECT_EQ(call("auth_biometric_unlock"), Json({{"reject", error_json("not_authenticated", "Not authenticated.")}}));
    EXPECT_EQ(sign_in_window(), std::nullopt);
    // ORVIK_BOX_URL still points at the running double, so a request sent by one of the calls
    // above would have been counted here.
    EXPECT_EQ(box.request_count(), 0u);
}

// ---- directory sign-in ----

TEST(SignInWindowRule, EndMarkersAnywhereCloseTheWindowLetterCaseAsGiven) {
    // The markers app_return=1, no_console=1 and directory_error=1 are tried in the query, the
    // fragment and the path. They match as plain substrings: app_return=12 contains app_return=1
    // and so closes the window, while app_return=0 and the upper-case spelling do not match and
    // navigation goes on.
    struct Case {
        const char* address;
        bool allowed;
    } cases[] = {
        {"https://login.example.com/authorize?client_id=x", true},
        {"https://box.local/v1/auth/oidc/callback?app_return=1", false},
        {"https://box.local/done?app_return=12", false},  // further digits still end it
        {"https://box.local/done#no_console=1", false},
        {"https://box.local/directory_error=1/page", false},
        {"https://box.local/done?APP_RETURN=1", true},
        {"https://box.local/done?app_return=0", true},
        {"orvik://back?app_return=1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(orvik::auth::sign_in_navigation_check(c.address), c.allowed) << c.address;
}

TEST(SignInWindowRule, OnlyAbsoluteHttpAddressesOpen) {
    struct Case {
        const char* address;
        bool opens;
    } cases[] = {
        {"https://login.example.com/x?y=1#z", true},
        {"http://127.0.0.1:3000/v1/auth/oidc/page", true},
        {"HTTPS://Login.Example.COM/", true},
        {"/v1/auth/oidc/page", false},
        {"login.example.com/x", false},
        {"file:///etc/passwd", false},
        {"app://localhost/index.html", false},
        {"javascript:alert(1)", false},
        {"data:text/html,<p>x</p>", false},
        {"https://", false},
        {"", false},
        {"https://exa mple.com/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(orvik::auth::is_http_address(c.address), c.opens) << c.address;
}

TEST_F(Signin, StartPostsTheAddressAndOpensOneWindowOnTheBoxPage) {
    std::string page = box.base_url() + "/oidc/page?state=s1";
    // The extra key in the reply must be ignored: it neither breaks the parsing nor shows up in
    // the answer.
    box.on("POST", "/v1/auth/oidc/start", Reply::json(200, R"({"ticket":"T1","url":")" + page + R"(","extra":1})"));
    EXPECT_EQ(call("auth_directory_start", {{"email", " A@b.c "}}), Json({{"resolve", {{"ticket", "T1"}}}}));
    auto req = box.requests_to("POST", "/v1/auth/oidc/start");
    ASSERT_EQ(req.size(), 1u);
    // The address goes out exactly as typed, with its spaces and capitals. Comparing the whole
    // body also fixes the key order, client before email.
    EXPECT_EQ(req[0].body, R"({"client":"app","email":" A@b.c "})");
    EXPECT_EQ(req[0].header("Content-Type"), "application/json");
    // Starting happens before there is a session, so the request must carry no Authorization
    // header.
    EXPECT_FALSE(req[0].header("Authorization"));
    EXPECT_EQ(sign_in_window(), page);

    // A second start replaces the window; the answer is the new ticket only.
    std::string page2 = box.base_url() + "/oidc/page?state=s2";
    // Registering the same method and path again replaces the earlier reply. The keys are swapped
    // this time, so the parsing cannot depend on their order.
    box.on("POST", "/v1/auth/oidc/start", Reply::json(200, R"({"url":")" + page2 + R"(","ticket":"T2"})"));
    EXPECT_EQ(call("auth_directory_start", {{"email", "a@b.c"}}), Json({{"resolve", {{"ticket", "T2"}}}}));
    EXPECT_EQ(sign_in_window(), page2);

    // The window's navigation rule is the one above: a marked address closes it.
    EXPECT_TRUE(platform.navigate_web_window("microsoft-sign-in", "https://login.example.com/next"));
    // A refused navigation does two things: the call returns false and the window is gone
    // afterwards, as the next check confirms.
    EXPECT_FALSE(platform.navigate_web_window("microsoft-sign-in", box.base_url() + "/done?app_return=1"));
    EXPECT_EQ(sign_in_window(), std::nullopt);
    // Starting changes no sign-in state.
    EXPECT_EQ(call("auth_is_locked"), Json({{"resolve", false}}));
    EXPECT_EQ(call("auth_current"), Json({{"resolve", nullptr}}));
}

TEST_F(Signin, TheWindowAcceptsOnlyThePairedHttpsBoxsPinnedCertificate) {
    BoxDouble tls(BoxDouble::Options{.https = true});
    std::string pin = tls.certificate().sha256_hex;
    // ORVIK_BOX_URL still names the plain HTTP double, yet the expected T1 is registered only on
    // the TLS one. The test therefore relies on the saved box record winning over the environment
    // variable.
    orvik::box::save_box_files(orvik::box::build_box_record("Lab", "127.0.0.1", tls.port(), "https", pin, "lab.example.com"));
    tls.on("POST", "/v1/auth/oidc/start",
           Reply::json(200, R"({"url":")" + tls.base_url() + R"(/oidc/page","ticket":"T1"})"));
    EXPECT_EQ(call("auth_directory_start", {{"email", "a@b.c"}}), Json({{"resolve", {{"ticket", "T1"}}}}));
    // Each pin is flattened to "host:port hash" so that the vectors can be compared directly. Two
    // entries are expected, in this order: the IP address and the host name from the record, both
    // with the same port and certificate hash.
    std::vector<std::string> pins;
    for (const auto& p : platform.web_window_pins("microsoft-sign-in"))
        pins.push_back(p.host + ":" + std::to_string(p.port) + " " + p.sha256_hex);
    std::string port = std::to_string(tls.port());
    EXPECT_EQ(pins, (std::vector<std::string>{"127.0.0.1:" + port + " " + pin, "lab.example.com:" + port + " " + pin}));

    // A box reached over plain HTTP has no certificate to accept.
    orvik::box::save_box_files(orvik::box::build_box_record(std::nullopt, "127.0.0.1", box.port(), "http", std::nullopt,
                                                            std::nullopt));
    // From here the saved record names the HTTP double, so T2 has to come from there, and the new
    // window must not keep the pins of the previous one.
    box.on("POST", "/v1/auth/oidc/start", Reply::json(200, R"({"url":")" + box.base_url() + R"(/p","ticket":"T2"})"));
    EXPECT_EQ(call("auth_directory_start", {{"email", "a@b.c"}}), Json({{"resolve", {{"ticket", "T2"}}}}));
    EXPECT_TRUE(platform.web_window_pins("microsoft-sign-in").empty());
    // Drops what the box store has cached in this process, so that a later test does not start
    // from the box record saved here.
    orvik::box::detail::reset_caches_for_tests();
}

TEST_F(Signin, StartFailuresOpenNoWindow) {
    std::string page = box.base_url() + "/p";
    // The message tells which step failed. A status other than 200 gives "Could not start", even
    // for 201 with a good body. A 200 whose body is cut short, is not JSON, repeats a key or lacks
    // a text url or ticket gives "Invalid response format". A well-formed reply whose url is not
    // absolute HTTP gives "Could not open".
    struct Case {
        const char* what;
        Reply reply;
        Json answer;
    } cases[] = {
        {"201 with a valid body", Reply::json(201, R"({"url":")" + page + R"(","ticket":"T"})"),
         network_error("Could not start Microsoft sign-in.")},
        {"500", Reply::json(500, R"({"message":"boom"})"), network_error("Could not start Microsoft sign-in.")},
        {"not JSON", Reply::text(200, "<html>"), network_error("Invalid response format from server")},
        {"ticket missing", Reply::json(200, R"({"url":")" + page + R"("})"),
         network_error("Invalid response format from server")},
        {"url not a text", Reply::json(200, R"({"url":5,"ticket":"T"})"),
         network_error("Invalid response format from server")},
        {"duplicate key", Reply::json(200, R"({"url":")" + page + R"(","ticket":"T","ticket":"U"})"),
         network_error("Invalid response format from server")},
        {"relative url", Reply::json(200, R"({"url":"/v1/auth/oidc/page","ticket":"T"})"),
         network_error("Could not open Microsoft sign-in.")},
        {"file url", Reply::json(200, R"({"url":"file:///etc/passwd","ticket":"T"})"),
         network_error("Could not open Microsoft sign-in.")},
        {"cut mid-body", Reply::cut_mid_body(200, R"({"url":")" + page + R"(","ticket":"T"})", 5),
         network_error("Invalid response format from server")},
    };
    for (auto& c : cases) {
        // Replaces the reply of the previous row. The window check after each call then catches a
        // row that opened a window before it failed.
        box.on("POST", "/v1/auth/oidc/start", c.reply);
        EXPECT_EQ(call("auth_directory_start", {{"email", "a@b.c"}}), Json({{"reject", c.answer}})) << c.what;
        EXPECT_EQ(sign_in_window(), std::nullopt) << c.what;
    }
    ClosedPort closed;
    ::setenv("ORVIK_BOX_URL", ("http://127.0.0.1:" + std::to_string(closed.port())).c_str(), 1);
    EXPECT_EQ(call("auth_directory_start", {{"email", "a@b.c"}}),
              Json({{"reject", network_error("Failed to connect to authentication server")}}));
    // Polling reports a refused connection with the same message as starting does.
    EXPECT_EQ(call("auth_directory_poll", {{"ticket", "T"}}),
              Json({{"reject", network_error("Failed to connect to authentication server")}}));
    EXPECT_EQ(sign_in_window(), std::nullopt);
}

TEST_F(Signin, PollSendsTheTicketEncodedAndAnswersPendingThenTheSession) {
    // The double hands these replies out in order: the first poll sees pending, the second a full
    // session.
    box.on_sequence("GET", "/v1/auth/oidc/result",
                    {Reply::json(200, R"({"pending":true})"), Reply::json(200, verify_body("A1", 3600))});
    EXPECT_EQ(call("auth_directory_poll", {{"ticket", "a b&c/+=?"}}), Json({{"resolve", {{"pending", true}}}}));
    // A pending answer must leave nothing on disk; the session file appears only with the second
    // reply.
    EXPECT_FALSE(fs::exists(session_file()));
    Json r = call("auth_directory_poll", {{"ticket", "a b&c/+=?"}});
    ASSERT_TRUE(r.contains("resolve")) << r;
    EXPECT_EQ(r["resolve"]["kind"], "session");
    EXPECT_EQ(orvik::dump_compact(r["resolve"]["user"]), R"({"id":"u1","email":"a@b.c","name":null})");
    // The remaining time is worked out from the clock, so a second may pass between storing 3600
    // and answering; 3599 is still right.
    EXPECT_GE(r["resolve"]["expires_in"].get<long>(), 3599);
    EXPECT_EQ(r["resolve"]["must_set_password"], false);
    auto req = box.requests_to("GET", "/v1/auth/oidc/result");
    ASSERT_EQ(req.size(), 2u);
    // Form encoding, character by character: the space becomes +, and & / + = ? become %26 %2F %2B
    // %3D %3F. Left bare, the & would end the ticket parameter and the + would be read back as a
    // space.
    EXPECT_EQ(req[0].target, "/v1/auth/oidc/result?ticket=a+b%26c%2F%2B%3D%3F");
    EXPECT_FALSE(req[0].header("Authorization"));
    EXPECT_NE(read_text(session_file()).find(R"("access_token":"A1")"), std::string::npos);
    // The session must be current in memory as well as written to the file.
    EXPECT_EQ(call("auth_current")["resolve"]["user"]["id"], "u1");
}

TEST_F(Signin, PollRepliesThatAreNotPending) {
    // Only status 200 with the JSON boolean true counts as pending. False and the text "true" are
    // format errors, and with 404 or 202 the status decides before the body is looked at. The
    // two-factor row is no failure: it resolves with kind mfa_required and passes the token and
    // lifetime on.
    struct Case {
        const char* what;
        Reply reply;
        Json answer;  // the rejection, or the resolved value
        bool rejected;
    } cases[] = {
        {"pending false", Reply::json(200, R"({"pending":false})"), network_error("Invalid response format from server"), true},
        {"pending as text", Reply::json(200, R"({"pending":"true"})"), network_error("Invalid response format from server"), true},
        {"not JSON", Reply::text(200, "pending"), network_error("Invalid response format from server"), true},
        {"404", Reply::json(404, R"({"pending":true})"), network_error("Could not finish Microsoft sign-in."), true},
        {"202", Reply::json(202, R"({"pending":true})"), network_error("Could not finish Microsoft sign-in."), true},
        {"two-factor", Reply::json(200, R"({"pre_auth_token":"P","expires_in":300})"),
         Json{{"kind", "mfa_required"}, {"pre_auth_token", "P"}, {"expires_in", 300}}, false},
    };
    for (auto& c : cases) {
        box.on("GET", "/v1/auth/oidc/result", c.reply);
        EXPECT_EQ(call("auth_directory_poll", {{"ticket", "T"}}), Json({{c.rejected ? "reject" : "resolve", c.answer}}))
            << c.what;
    }
    // None of the rows signs anyone in, and that includes the two-factor reply, which must not be
    // stored as a session.
    EXPECT_FALSE(fs::exists(session_file()));
}

// ---- enrolment ----

TEST_F(Signin, PeekSendsTheCodeFormEncodedAndReadsThePreview) {
    box.on("GET", "/v1/auth/enrolment",
           Reply::json(200, R"({"expires_at":"2030-01-02T03:04:05Z","email":"new@b.c","role":"user"})"));
    // The reply's role is dropped, and the answer has email first although the box sent expires_at
    // first.
    EXPECT_EQ(orvik::dump_compact(call("auth_enrolment_peek", {{"code", "a b&c"}})),
              R"({"resolve":{"email":"new@b.c","expires_at":"2030-01-02T03:04:05Z"}})");
    auto req = box.requests_to("GET", "/v1/auth/enrolment");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].target, "/v1/auth/enrolment?code=a+b%26c");
    EXPECT_FALSE(req[0].header("Authorization"));

    // An expires_at that is not text does not fail the preview; it turns into an empty string.
    box.on("GET", "/v1/auth/enrolment", Reply::json(200, R"({"email":"new@b.c","expires_at":1893456000})"));
    EXPECT_EQ(orvik::dump_compact(call("auth_enrolment_peek", {{"code", "c"}})),
              R"({"resolve":{"email":"new@b.c","expires_at":""}})");
}

TEST_F(Signin, PeekFailuresByTheBoxMessage) {
    // The box's message picks the answer, and matching minds letter case: "code expired" becomes
    // invalid_or_expired_code, but "Code Expired" is quoted back as a network_error. A message
    // that is not text is skipped in favour of error.message, as in the row with 5. JSON without a
    // message, such as {} or a bare string, counts as an invalid code. A body that is not JSON
    // gives "Invalid response: ", even with status 200.
    struct Case {
        Reply reply;
        Json answer;
    } cases[] = {
        {Reply::json(400, "{}"), error_json("invalid_or_expired_code", "Invalid or expired code.")},
        {Reply::json(410, R"({"message":"code expired"})"), error_json("invalid_or_expired_code", "Invalid or expired code.")},
        {Reply::json(410, R"({"message":"Code Expired"})"), network_error("Code Expired")},
        {Reply::json(400, R"({"message":5,"error":{"message":"invalid code"}})"),
         error_json("invalid_or_expired_code", "Invalid or expired code.")},
        {Reply::json(403, R"({"error":{"message":"Invitation revoked"}})"), network_error("Invitation revoked")},
        {Reply::json(500, R"("server down")"), error_json("invalid_or_expired_code", "Invalid or expired code.")},
        {Reply::text(502, "Bad Gateway"), network_error("Invalid response: ")},  // prefix checked below
        {Reply::text(200, ""), network_error("Invalid response: ")},
    };
    for (auto& c : cases) {
        box.on("GET", "/v1/auth/enrolment", c.reply);
        Json r = call("auth_enrolment_peek", {{"code", "c"}});
        ASSERT_TRUE(r.contains("reject")) << r;
        const std::string want = c.answer["message"];
        // For these rows the table holds only the start of the message. What follows is detail
        // about the parse, so the test asks just for the prefix and for something after it.
        if (want == "Invalid response: ") {
            EXPECT_EQ(r["reject"]["code"], "network_error");
            // rfind with position 0 can match only at the very start, so a result of 0 means
            // "starts with".
            EXPECT_EQ(r["reject"]["message"].get<std::string>().rfind(want, 0), 0u) << r;
            EXPECT_GT(r["reject"]["message"].get<std::string>().size(), want.size()) << r;
        } else {
            EXPECT_EQ(r["reject"], c.answer) << c.reply.body;
        }
    }
    ClosedPort closed;
    ::setenv("ORVIK_BOX_URL", ("http://127.0.0.1:" + std::to_string(closed.port())).c_str(), 1);
    Json r = call("auth_enrolment_peek", {{"code", "c"}});
    EXPECT_EQ(r["reject"]["code"], "network_error");
    // An unreachable box gives a different text here than in directory sign-in: a "Request failed:
    // " prefix instead of a fixed sentence.
    EXPECT_EQ(r["reject"]["message"].get<std::string>().rfind("Request failed: ", 0), 0u) << r;
}

TEST_F(Signin, CompleteSendsTheCodeUnchangedAndSignsIn) {
    box.on("POST", "/v1/auth/enrolment/complete",
           Reply::json(200, R"({"access_token":"EA","refresh_token":"ER","expires_in":3600,)"
                            R"("user":{"id":"u9","email":"new@b.c","name":"New"}})"));
    Json r = call("auth_enrolment_complete", {{"code", "a b&c"}, {"password", "pw d"}});
    ASSERT_TRUE(r.contains("resolve")) << r;
    EXPECT_EQ(orvik::dump_compact(r["resolve"]["user"]), R"({"id":"u9","email":"new@b.c","name":"New"})");
    EXPECT_GE(r["resolve"]["expires_in"].get<long>(), 3599);
    EXPECT_EQ(r["resolve"]["must_set_password"], false);
    auto req = box.requests_to("POST", "/v1/auth/enrolment/complete");
    ASSERT_EQ(req.size(), 1u);
    // The code travels in a JSON body here, so it stays "a b&c", unlike the form-encoded query
    // that the preview uses.
    EXPECT_EQ(req[0].body, R"({"code":"a b&c","password":"pw d"})");
    EXPECT_EQ(req[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(req[0].header("Authorization"));
    // Matches the opening of the session file, which fixes the order access_token, refresh_token,
    // user. The search stops before the expiry, whose value depends on the clock.
    EXPECT_NE(read_text(session_file()).find(R"({"access_token":"EA","refresh_token":"ER","user":{"id":"u9")"),
              std::string::npos);
    EXPECT_EQ(call("auth_is_locked"), Json({{"resolve", false}}));
}

TEST_F(Signin, CompleteReadsTheReplyLeniently) {
    // The tokens must be text, and the user key must be there, though its value may be null, empty
    // or an array; unreadable user fields become empty strings, or null for the name. A lifetime
    // that is missing, negative, fractional or text falls back to 900 seconds. Checks run in the
    // order access_token, refresh_token, user, so [] reports the access token.
    struct Case {
        const char* body;
        // Minus one cannot clash with a real result, because a negative lifetime from the box (the
        // -5 row) is answered with 900.
        long expires_in;  // -1: rejected
        const char* user;
        const char* missing;
    } cases[] = {
        {R"({"access_token":"A","refresh_token":"R","user":{"id":"u","email":"e"}})", 900, R"({"id":"u","email":"e","name":null})", ""},
        {R"({"access_token":"A","refresh_token":"R","expires_in":-5,"user":{}})", 900, R"({"id":"","email":"","name":null})", ""},
        {R"({"access_token":"A","refresh_token":"R","expires_in":60.5,"user":null})", 900, R"({"id":"","email":"","name":null})", ""},
        {R"({"access_token":"A","refresh_token":"R","expires_in":"60","user":{"id":7,"name":8}})", 900, R"({"id":"","email":"","name":null})", ""},
        {R"({"access_token":"A","refresh_token":"R","expires_in":60,"user":[1]})", 60, R"({"id":"","email":"","name":null})", ""},
        {R"({"refresh_token":"R","user":{}})", -1, "", "Missing access_token"},
        {R"({"access_token":5,"refresh_token":"R","user":{}})", -1, "", "Missing access_token"},
        {R"({"access_token":"A","user":{}})", -1, "", "Missing refresh_token"},
        {R"({"access_token":"A","refresh_token":"R","expires_in":60})", -1, "", "Missing user"},
        {R"([])", -1, "", "Missing access_token"},
    };
    for (const auto& c : cases) {
        box.on("POST", "/v1/auth/enrolment/complete", Reply::json(200, c.body));
        Json r = call("auth_enrolment_complete", {{"code", "c"}, {"password", "p"}});
        if (c.expires_in < 0) {
            EXPECT_EQ(r, Json({{"reject", network_error(c.missing)}})) << c.body;
            continue;
        }
        ASSERT_TRUE(r.contains("resolve")) << c.body << " " << r;
        EXPECT_EQ(orvik::dump_compact(r["resolve"]["user"]), c.user) << c.body;
        long got = r["resolve"]["expires_in"].get<long>();
        // Allows for one tick of the clock between storing and answering: a lifetime of 900 may
        // come back as 900 or 899.
        EXPECT_TRUE(got == c.expires_in || got == c.expires_in - 1) << c.body << " " << got;
    }
}

TEST_F(Signin, CompleteFailuresByStatusAndMessage) {
    // Status 429 wins over the message, so the first row is rate_limited despite its text. After
    // that, fixed lower-case phrases in the message decide, and the policy answer puts its own
    // sentence before the box's text, hence the doubled wording. Other messages are quoted as
    // network_error, and {} gives "enrolment failed". "invalid code" is only quoted here, whereas
    // the preview turns it into invalid_or_expired_code.
    struct Case {
        Reply reply;
        Json answer;
    } cases[] = {
        {Reply::json(429, R"({"message":"invalid_or_expired"})"),
         error_json("rate_limited", "Rate limit exceeded. Please try again later.")},
        {Reply::json(400, R"({"message":"invalid_or_expired_code"})"),
         error_json("invalid_or_expired_code", "Invalid or expired code.")},
        {Reply::json(403, R"({"error":{"message":"account_unavailable: disabled"}})"),
         error_json("account_unavailable", "This account is unavailable.")},
        {Reply::json(422, R"({"message":"password does not meet policy: at least 12 characters"})"),
         error_json("password_policy",
                    "Password does not meet policy: password does not meet policy: at least 12 characters")},
        {Reply::json(422, R"({"message":"Password does not meet policy"})"), network_error("Password does not meet policy")},
        {Reply::json(500, "{}"), network_error("enrolment failed")},
        {Reply::json(400, R"({"message":"invalid code"})"), network_error("invalid code")},
    };
    for (auto& c : cases) {
        box.on("POST", "/v1/auth/enrolment/complete", c.reply);
        EXPECT_EQ(call("auth_enrolment_complete", {{"code", "c"}, {"password", "p"}}), Json({{"reject", c.answer}}))
            << c.reply.body;
    }
    Json r;
    // The box's text is quoted bounded.
    std::string longer(10000, 'x');
    box.on("POST", "/v1/auth/enrolment/complete", Reply::json(400, R"({"message":")" + longer + R"("})"));
    r = call("auth_enrolment_complete", {{"code", "c"}, {"password", "p"}});
    EXPECT_EQ(r["reject"]["code"], "network_error");
    // Of the 10000 characters the first 4096 are kept, and one ellipsis marks the cut.
    EXPECT_EQ(r["reject"]["message"], longer.substr(0, 4096) + "\u2026") << r["reject"]["message"].get<std::string>().size();
    // The 429 rule needs a JSON body: with plain text the parse failure is reported instead of
    // rate_limited.
    box.on("POST", "/v1/auth/enrolment/complete", Reply::text(429, "Too Many Requests"));
    r = call("auth_enrolment_complete", {{"code", "c"}, {"password", "p"}});
    EXPECT_EQ(r["reject"]["code"], "network_error");
    EXPECT_EQ(r["reject"]["message"].get<std::string>().rfind("Invalid response: ", 0), 0u) << r;
    EXPECT_FALSE(fs::exists(session_file()));
}

// ---- unlock ----

namespace {

// A private PAM configuration folder with the app's service in it.
struct PamService {
    orvik::testing::PrivateDir dir{"orvik-pam"};
    // PAM finds a service by its file name, so the file has to be called orvik. Its single auth
    // line decides the outcome: pam_permit passes and pam_deny fails.
    explicit PamService(const std::string& auth_line) {
        write_text(dir.file("orvik"), auth_line + "\n");
    }
    std::string path() const { return dir.path().string(); }
};

const std::string kStored =
    R"(["SA","SR",["u5","stored@b.c",null],)";  // array form, rewritten as an object on unlock

}  // namespace

#ifdef ORVIK_TEST_BUILD

struct Unlock : ::testing::Test {
    auth_test::TempDir data;
    // This fixture has no box double, so the tests built on it must pass without a reply from a
    // box. ORVIK_PAM_CONFDIR directs the check to the private service folder instead of the
    // machine's own PAM setup.
    std::map<std::string, std::string> env(const PamService& pam, bool mock = false) const {
        std::map<std::string, std::string> e{{"ORVIK_DATA_DIR", data.path.string()},
                                             {"ORVIK_BOX_URL", "http://127.0.0.1:9"},
                                             {"ORVIK_PAM_CONFDIR", pam.path()}};
        if (mock) e["ORVIK_AUTH_MODE"] = "mock";
        return e;
    }
    // Call this before creating the Dispatch that should find a locked session.
    void store(std::uint64_t expires_at) {
        write_text(data.file("session.json"), kStored + std::to_string(expires_at) + "]");
    }
};

TEST_F(Unlock, PassingCheckMakesTheLockedSessionCurrentAndRewritesTheFile) {
    PamService pam("auth required pam_permit.so");
    // Unlocking must behave the same with and without the mock back end. The file is stored anew
    // in each round because the previous unlock has rewritten it as an object.
    for (bool mock : {false, true}) {
        std::uint64_t at = orvik::auth::unix_now_secs() + 1000;
        store(at);
        Dispatch d(env(pam, mock));
        EXPECT_EQ(d.call("auth_is_locked")["resolve"], true);
        Json r = d.call("auth_biometric_unlock");
        ASSERT_TRUE(r.contains("resolve")) << r;
        EXPECT_EQ(orvik::dump_compact(r["resolve"]["user"]), R"({"id":"u5","email":"stored@b.c","name":null})");
        // 1000 seconds were stored; the limit of 998 leaves up to two for starting up and running
        // the check.
        EXPECT_GE(r["resolve"]["expires_in"].get<long>(), 998);
        EXPECT_EQ(r["resolve"]["must_set_password"], false);
        EXPECT_EQ(d.call("auth_is_locked")["resolve"], false);
        EXPECT_EQ(d.call("auth_current")["resolve"]["user"]["id"], "u5");
        // Nothing is locked any more: a second unlock has nothing to unlock.
        EXPECT_EQ(d.call("auth_biometric_unlock")["reject"], error_json("not_authenticated", "Not authenticated."));
        EXPECT_EQ(d.finish(), 0);
        // The expiry written back equals the stored one, so unlocking does not extend the session.
        EXPECT_EQ(read_text(data.file("session.json")),
                  R"({"access_token":"SA","refresh_token":"SR","user":{"id":"u5","email":"stored@b.c","name":null},)"
                  R"("expires_at_unix":)" + std::to_string(at) + "}")
            << (mock ? "mock" : "box-backed");
        // The file holds both tokens, so after the rewrite only its owner may read or write it.
        EXPECT_EQ(auth_test::file_mode(data.file("session.json")), 0600u);
    }
}

TEST_F(Unlock, FailingCheckStaysLocked) {
    PamService pam("auth required pam_deny.so");
    store(orvik::auth::unix_now_secs() + 1000);
    std::string before = read_text(data.file("session.json"));
    Dispatch d(env(pam));
    // The second try must fail in the same way. A not_authenticated answer would mean that the
    // first failure had thrown the locked session away.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(d.call("auth_biometric_unlock")["reject"], error_json("biometric_failed", "Biometric check failed."));
    EXPECT_EQ(d.call("auth_is_locked")["resolve"], true);
    EXPECT_EQ(d.call("auth_current")["resolve"], nullptr);
    EXPECT_EQ(d.finish(), 0);
    // The file keeps its array form byte for byte, since only a successful unlock rewrites it.
    EXPECT_EQ(read_text(data.file("session.json")), before);
}

TEST_F(Unlock, AServiceThatAsksForAPasswordFailsWithNobodyToAnswer) {
    // pam_unix asks for a password through the PAM conversation. With no one to type it, the check
    // has to fail rather than wait.
    PamService pam("auth required pam_unix.so");
    store(orvik::auth::unix_now_secs() + 1000);
    Dispatch d(env(pam));
    EXPECT_EQ(d.call("auth_biometric_unlock")["reject"], error_json("biometric_failed", "Biometric check failed."));
    EXPECT_EQ(d.call("auth_is_locked")["resolve"], true);
}

TEST_F(Unlock, NoStoredSessionAsksNothing) {
    orvik::testing::PrivateDir marks("orvik-pam-mark");
    fs::path mark = marks.file("asked");
    // pam_exec runs touch whenever the service is consulted, so the existence of the mark file
    // shows whether the check was started at all.
    PamService pam("auth required pam_exec.so quiet /usr/bin/touch " + mark.string());
    Dispatch d(env(pam));
    EXPECT_EQ(d.call("auth_biometric_unlock")["reject"], error_json("not_authenticated", "Not authenticated."));
    EXPECT_EQ(d.finish(), 0);
    EXPECT_FALSE(fs::exists(mark));
    // The same service does run when there is something to unlock.
    store(orvik::auth::unix_now_secs() + 1000);
    // A new Dispatch is needed: the first one has been finished, and it began when there was no
    // stored session.
    Dispatch again(env(pam));
    EXPECT_TRUE(again.call("auth_biometric_unlock").contains("resolve"));
    EXPECT_TRUE(fs::exists(mark));
}

TEST_F(Unlock, AnExpiredStoredSessionUnlocksWithNoTimeLeft) {
    PamService pam("auth required pam_permit.so");
    // An expiry of 1000 seconds after the 1970 epoch is long past. Unlocking still succeeds, and
    // the time left is given as 0, not as a negative number.
    store(1000);
    Dispatch d(env(pam));
    Json r = d.call("auth_biometric_unlock");
    ASSERT_TRUE(r.contains("resolve")) << r;
    EXPECT_EQ(r["resolve"]["expires_in"], 0);
}

// A module that never finishes: the check gives up at its limit and the sign-in state is free
// again for everyone waiting.
TEST_F(Unlock, ACheckThatNeverEndsFailsAtItsLimit) {
    PamService pam("auth required pam_exec.so quiet /bin/sleep 6");
    ::setenv("ORVIK_PAM_CONFDIR", pam.path().c_str(), 1);
    ::setenv("ORVIK_DATA_DIR", data.path.c_str(), 1);
    // The session file and the two variables are in place before the auth state is created, so
    // that the state begins with the locked session that the last check looks for.
    store(orvik::auth::unix_now_secs() + 1000);
    orvik::runtime::StateRegistry state;
    orvik::platform::HeadlessServices platform;
    // The service sleeps for 6 seconds, well past this limit, so the answer has to come from the
    // limit and not from the module ending.
    platform.set_device_owner_limit(1500ms);
    auto auth = std::shared_ptr<orvik::auth::AuthState>(orvik::auth::create_auth_state());
    state.manage<orvik::auth::AuthState>(auth);
    orvik::Dispatcher d{orvik::Context{state, platform}};
    orvik::register_auth_commands(d);

    // Signin::call would block until the reply, but this test has to act while the check is still
    // running, so it keeps the future itself.
    auto promise = std::make_shared<std::promise<orvik::Reply>>();
    auto answered = promise->get_future();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(d.dispatch_command(
        orvik::Call{"auth_biometric_unlock", Json::object(), nullptr, [promise](orvik::Reply r) { promise->set_value(r); }}));
    // Meanwhile a token request waits for the lock.
    std::this_thread::sleep_for(200ms);
    // Runs on its own thread because taking the lock may block for as long as the check holds it.
    // Its finishing proves that the lock was released.
    auto waiter = std::async(std::launch::async, [&] {
        auto guard = lock_auth_state(*auth);
        return std::chrono::steady_clock::now();
    });
    // Five minutes is only a ceiling that turns a hang into a failure; the answer is expected soon
    // after the 1.5 second limit.
    ASSERT_EQ(answered.wait_for(5min), std::future_status::ready);
    orvik::Reply r = answered.get();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, error_json("biometric_failed", "Biometric check failed."));
    // Slightly under the 1500 ms limit to allow for timer differences. A check that failed at
    // once, for instance because the service could not be loaded, would be caught here.
    EXPECT_GE(took, 1400ms);
    ASSERT_EQ(waiter.wait_for(5min), std::future_status::ready);
    auto guard = lock_auth_state(*auth);
    // Running out of time counts as a failed check, so the session has to stay locked and
    // available for another try.
    EXPECT_TRUE(auth->data(guard).locked_session.has_value());
}

#else
// Leaves a visible skipped test in other builds, where the unlock tests above are not compiled.
TEST(Unlock, NeedsATestBuild) { GTEST_SKIP() << "ORVIK_PAM_CONFDIR is read by test builds only"; }
#endif

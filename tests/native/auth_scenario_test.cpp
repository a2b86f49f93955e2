// The auth_ commands end to end: orvik-dispatch against the box double.
#include <regex>

#include <gtest/gtest.h>

#include "auth/mock.hpp"
#include "auth/state.hpp"
#include "auth_fixture.hpp"
#include "box_double/box_double.hpp"

using namespace std::chrono_literals;
using auth_test::Dispatch;
using auth_test::error_json;
using auth_test::Json;
using auth_test::read_text;
using auth_test::TempDir;
using auth_test::write_text;
using orvik::dump_compact;
using orvik::testing::BoxDouble;
using orvik::testing::Reply;

namespace {

// Builds the body of a successful sign-in or refresh reply. extra goes in after the user object
// has closed and before the outer brace, so it must begin with its own comma, as in
// ,"must_set_password":true. Values are pasted in without escaping, so pass plain text. The user
// has no name on purpose: results and the stored file must then show "name":null.
std::string verify_body(const std::string& access, const std::string& refresh, long expires_in,
                        const std::string& extra = "") {
    return R"({"access_token":")" + access + R"(","refresh_token":")" + refresh +
           R"(","token_type":"Bearer","expires_in":)" + std::to_string(expires_in) +
           R"(,"user":{"id":"u1","email":"a@b.c"})" + extra + "}";
}

// Each test gets its own data folder and its own box double. Dispatch objects are made inside the
// tests, so two of them in one test share the folder, and the second one behaves like a restart of
// the program. They are also destroyed before the box and the folder they use.
struct Scenario : ::testing::Test {
    TempDir data;
    BoxDouble box;
    // Dispatch drops every ORVIK_ variable of the test process, so what is listed here is all the
    // child sees of that family. A test that needs the debug flag, the mock mode or another skew
    // has to add it itself.
    std::map<std::string, std::string> env() const {
        return {{"ORVIK_DATA_DIR", data.path.string()}, {"ORVIK_BOX_URL", box.base_url()}};
    }
    // Entries in extra win over the base ones, because they are assigned last under the same key.
    std::map<std::string, std::string> env_with(std::map<std::string, std::string> extra) const {
        auto e = env();
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    std::filesystem::path session_file() const { return data.file("session.json"); }

    // Signs in by password with a session living `expires_in` seconds.
    void sign_in(Dispatch& d, long expires_in, const std::string& access = "A1", const std::string& refresh = "R1") {
        // The reply stays registered after the helper returns, so a later sign-in that needs other
        // tokens must register its own. The ASSERT lines below leave only this helper when they
        // fail; the calling test carries on.
        box.on("POST", "/v1/auth/password/verify", Reply::json(200, verify_body(access, refresh, expires_in)));
        Json r = d.call("auth_password_login", {{"email", "a@b.c"}, {"password", "pw"}});
        ASSERT_TRUE(r.contains("resolve")) << r;
        // A resolve alone does not prove a session: a password reply asking for a second factor
        // also resolves, with kind "mfa_required".
        ASSERT_EQ(r["resolve"]["kind"], "session");
    }
};

}  // namespace

TEST_F(Scenario, PasswordSignInStoresTheSessionAndARestartFindsItLocked) {
    box.on("POST", "/v1/auth/password/verify", Reply::json(200, verify_body("A1", "R1", 3600)));
    // The expiry is stored as absolute time, so the clock is read on both sides of the sign-in.
    // With 1000 before and 1002 after, a life of 3600 must be stored as something from 4600 to
    // 4602.
    std::uint64_t before = orvik::auth::unix_now_secs();
    {
        Dispatch d(env());
        // The spaces and the capital letter must reach the box as typed, which the body check
        // below pins. The address in the result is the one from the box's reply, not the one sent
        // here.
        Json r = d.call("auth_password_login", {{"email", " A@b.c "}, {"password", "pw"}});
        EXPECT_EQ(dump_compact(r["resolve"]["user"]), R"({"id":"u1","email":"a@b.c","name":null})");
        EXPECT_EQ(r["resolve"]["kind"], "session");
        // One second may tick over between storing the session and working out what is left of it,
        // so 3599 is accepted as well as 3600.
        EXPECT_GE(r["resolve"]["expires_in"].get<long>(), 3599);
        EXPECT_EQ(r["resolve"]["must_set_password"], false);
        EXPECT_EQ(d.call("auth_is_locked")["resolve"], false);
        EXPECT_EQ(d.call("auth_current")["resolve"]["user"]["id"], "u1");
        // Waiting for the exit before reading the file means that no write by this process can
        // still be under way.
        EXPECT_EQ(d.finish(), 0);
    }
    std::uint64_t after = orvik::auth::unix_now_secs();
    auto req = box.requests_to("POST", "/v1/auth/password/verify");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].body, R"({"email":" A@b.c ","password":"pw"})");
    EXPECT_EQ(req[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(req[0].header("Authorization"));

    std::string text = read_text(session_file());
    std::smatch m;
    // regex_match has to cover the whole text, so this fixes the key order, the absence of spaces
    // and the absence of a trailing newline. Only the expiry is left open, and it is captured for
    // the range check below.
    ASSERT_TRUE(std::regex_match(
        text, m,
        std::regex(R"(\{"access_token":"A1","refresh_token":"R1","user":\{"id":"u1","email":"a@b.c","name":null\},"expires_at_unix":(\d+)\})")))
        << text;
    std::uint64_t at = std::stoull(m[1]);
    EXPECT_GE(at, before + 3600);
    EXPECT_LE(at, after + 3600);
    // The file holds both tokens, so nobody but its owner may read or write it. The temporary file
    // of the save must also be gone once the save has succeeded.
    EXPECT_EQ(auth_test::file_mode(session_file()), 0600u);
    EXPECT_FALSE(std::filesystem::exists(data.file("session.tmp")));

    // Forgetting the sign-in request lets the zero count at the end speak for the second process
    // alone.
    box.clear_requests();
    Dispatch d(env());
    // Locked means that a stored session exists but is not held in memory. Queries then answer
    // null, while commands that need a session are rejected before any request is made. The
    // rejected sign-out must not delete the file either.
    EXPECT_EQ(d.call("auth_is_locked")["resolve"], true);
    EXPECT_EQ(d.call("auth_current")["resolve"], nullptr);
    EXPECT_EQ(d.call("auth_ensure_fresh")["resolve"], nullptr);
    EXPECT_EQ(d.call("auth_refresh")["reject"], error_json("not_authenticated", "Not authenticated."));
    EXPECT_EQ(d.call("auth_logout")["reject"], error_json("not_authenticated", "Not authenticated."));
    EXPECT_EQ(d.finish(), 0);
    EXPECT_EQ(box.request_count(), 0u);
    EXPECT_TRUE(std::filesystem::exists(session_file()));  // a locked session survives
}

TEST_F(Scenario, TenCallersDuringATwoSecondRefreshShareIt) {
    // The delay keeps the refresh in flight while the other calls are written to the child.
    box.on("POST", "/v1/auth/refresh", Reply::json(200, verify_body("A2", "R2", 3600)).with_delay(2s));
    Dispatch d(env());
    // Ten seconds of life lie under the default skew of 450 seconds, so the very next
    // auth_ensure_fresh finds the session due for refresh.
    sign_in(d, 10);
    std::vector<int> ids;
    // send does not wait for an answer, so all ten calls are written before the first answer is
    // looked at.
    for (int i = 0; i < 10; ++i) ids.push_back(d.send("auth_ensure_fresh"));
    // Answers are filed by id, so waiting in sending order works whatever order they arrive in.
    // Each caller must get the life of the new session, about 3600 seconds, and not the 10 seconds
    // of the old one.
    for (int id : ids) {
        Json r = d.wait(id);
        ASSERT_TRUE(r.contains("resolve")) << r;
        EXPECT_GE(r["resolve"]["expires_in"].get<long>(), 3599);
    }
    EXPECT_EQ(box.requests_to("POST", "/v1/auth/refresh").size(), 1u);
    Json snap = d.call("auth_debug_snapshot")["resolve"];
    // The count goes up once per refresh carried out, not once per caller who benefited from it.
    EXPECT_EQ(snap["refresh_count"], 1);
    EXPECT_TRUE(snap["last_refresh_at"].is_number_unsigned());
    EXPECT_EQ(d.finish(), 0);
    // The rotated pair must be on disk too. If the old refresh token stayed there, a restart would
    // pick up one that has already been used.
    EXPECT_NE(read_text(session_file()).find(R"("access_token":"A2","refresh_token":"R2")"), std::string::npos);
}

TEST_F(Scenario, RefreshRejectedSignsOut) {
    box.on("POST", "/v1/auth/refresh", Reply::empty(401));
    Dispatch d(env_with({{"ORVIK_AUTH_DEBUG", "1"}}));
    sign_in(d, 10);
    // auth_refresh reports the rejection but keeps the session.
    EXPECT_EQ(d.call("auth_refresh")["reject"], error_json("invalid_refresh", "Invalid or expired refresh token."));
    EXPECT_NE(d.call("auth_current")["resolve"], nullptr);
    EXPECT_TRUE(std::filesystem::exists(session_file()));

    // The same 401 that auth_refresh only reported makes auth_ensure_fresh end the session: the
    // answer is null, the file goes, and since nothing stored is left the state is signed out and
    // not locked.
    EXPECT_EQ(d.call("auth_ensure_fresh")["resolve"], nullptr);
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    EXPECT_EQ(d.call("auth_is_locked")["resolve"], false);
    EXPECT_EQ(d.call("auth_current")["resolve"], nullptr);
    Json snap = d.call("auth_debug_snapshot")["resolve"];
    std::vector<std::string> keys;
    for (auto& [k, v] : snap.items()) keys.push_back(k);
    // Comparing the lists pins the order of the keys as well as their names, so a new snapshot
    // field has to be added here at its place.
    EXPECT_EQ(keys, (std::vector<std::string>{"has_session", "expires_in", "refresh_skew_seconds", "last_refresh_at",
                                              "last_refresh_error_at", "last_refresh_error", "last_signout_reason",
                                              "last_signout_at", "refresh_count", "debug_enabled"}));
    EXPECT_EQ(snap["has_session"], false);
    EXPECT_EQ(snap["expires_in"], 0);
    EXPECT_EQ(snap["refresh_skew_seconds"], 450);
    // The reason joins the error's code and message with a colon, whereas last_refresh_error holds
    // the code alone.
    EXPECT_EQ(snap["last_signout_reason"], "invalid_refresh: Invalid or expired refresh token.");
    EXPECT_TRUE(snap["last_signout_at"].is_number_unsigned());
    EXPECT_EQ(snap["last_refresh_error"], "invalid_refresh");
    // Two refreshes were attempted and both were rejected, so the count stays at 0: only
    // successful ones are counted.
    EXPECT_EQ(snap["refresh_count"], 0);
    EXPECT_EQ(snap["debug_enabled"], true);
    EXPECT_EQ(d.finish(), 0);
    std::string err = d.stderr_text();
    // A reply without a body is written out as <empty body>, so the trace line does not simply
    // stop after the colon. These lines appear because the test sets the debug flag.
    EXPECT_NE(err.find("Box said: <empty body>\n"), std::string::npos) << err;
    EXPECT_NE(err.find("ensure_fresh: SIGN-OUT - box rejected the refresh token"), std::string::npos);
}

TEST_F(Scenario, RefreshFailingOtherwiseKeepsTheSession) {
    box.on("POST", "/v1/auth/refresh", Reply::text(503, "busy"));
    Dispatch d(env());
    sign_in(d, 10);
    // Kept to show at the end that failed refreshes leave the stored file unchanged byte for byte.
    std::string stored = read_text(session_file());
    // A 503 says nothing about the refresh token, so the caller gets the old session back with
    // what is left of its life, at most 10 seconds. The explicit auth_refresh below reports the
    // same failure as a rejection instead.
    Json r = d.call("auth_ensure_fresh")["resolve"];
    EXPECT_EQ(dump_compact(r["user"]), R"({"id":"u1","email":"a@b.c","name":null})");
    EXPECT_LE(r["expires_in"].get<long>(), 10);
    EXPECT_EQ(r["must_set_password"], false);
    EXPECT_EQ(d.call("auth_refresh")["reject"], error_json("network_error", "Unexpected status code: 503"));
    Json snap = d.call("auth_debug_snapshot")["resolve"];
    EXPECT_EQ(snap["has_session"], true);
    EXPECT_EQ(snap["last_refresh_error"], "network_error");
    EXPECT_TRUE(snap["last_refresh_error_at"].is_number_unsigned());
    EXPECT_EQ(snap["last_signout_reason"], nullptr);
    EXPECT_EQ(snap["debug_enabled"], false);
    EXPECT_EQ(read_text(session_file()), stored);
    EXPECT_EQ(d.finish(), 0);
    // Without the debug flag a failed refresh leaves no line on standard error.
    EXPECT_EQ(d.stderr_text(), "");
}

// Every status row of the sign-in commands, driven against one process in turn.
TEST_F(Scenario, StatusTables) {
    // One exchange: the command with its arguments, the reply the box is set to give, and the
    // outcome. A non-null reject selects the rejection check. With both fields null the command
    // must resolve to null, as auth_request_otp does even for 404, 422 and 503.
    struct Row {
        const char* cmd;
        Json args;
        const char* method;
        const char* path;
        int status;
        std::string body;
        Json resolve;  // null with reject unset: resolves null
        Json reject;
    };
    const Json email{{"email", "a@b.c"}};
    const Json login{{"email", "a@b.c"}, {"password", "pw"}};
    const Json otp{{"email", "a@b.c"}, {"code", "123456"}};
    // Command arguments are written in camel case, while the bodies sent to the box use snake
    // case, such as pre_auth_token and current_password.
    const Json totp{{"preAuthToken", "P"}, {"code", "000111"}};
    const Json none = Json::object();
    const Json change{{"currentPassword", "old"}, {"newPassword", "new"}};
    auto ne = [](const std::string& m) { return error_json("network_error", m); };
    const Json password_next = Json{{"next", "password"}};
    const Json mfa = Json{{"kind", "mfa_required"}, {"pre_auth_token", "P"}, {"expires_in", 300}};
    const char* identify = "/v1/auth/identify";
    const char* pw = "/v1/auth/password/verify";
    const char* req = "/v1/auth/otp/request";
    const char* ver = "/v1/auth/otp/verify";
    const char* tv = "/v1/auth/totp/verify";
    const char* caps = "/v1/auth/capabilities";
    const char* mp = "/v1/me/password";
    // The identify rows mark the edges of the label rule: a missing or null label gets the default
    // name, an empty one is kept. The next value is matched by exact case, so "Provider" falls
    // back to password, as does a 404. A missing next is a format error. Elsewhere 201 is no
    // substitute for 200, even with a well-formed body. In the capabilities rows
    // password_min_length becomes 8 when the box leaves it out.
    std::vector<Row> rows = {
        {"auth_identify", email, "POST", identify, 200, R"({"next":"provider"})",
         Json{{"next", "provider"}, {"label", "Microsoft Entra ID"}}, nullptr},
        {"auth_identify", email, "POST", identify, 200, R"({"next":"provider","label":"Okta"})",
         Json{{"next", "provider"}, {"label", "Okta"}}, nullptr},
        {"auth_identify", email, "POST", identify, 200, R"({"next":"provider","label":""})",
         Json{{"next", "provider"}, {"label", ""}}, nullptr},
        {"auth_identify", email, "POST", identify, 200, R"({"next":"provider","label":null})",
         Json{{"next", "provider"}, {"label", "Microsoft Entra ID"}}, nullptr},
        {"auth_identify", email, "POST", identify, 200, R"({"next":"Provider","label":"x"})", password_next, nullptr},
        {"auth_identify", email, "POST", identify, 200, R"({"next":""})", password_next, nullptr},
        {"auth_identify", email, "POST", identify, 200, R"({"label":"x"})", nullptr,
         ne("Invalid response format from server")},
        {"auth_identify", email, "POST", identify, 404, "", password_next, nullptr},
        {"auth_identify", email, "POST", identify, 401, "", nullptr, ne("Could not check that email.")},
        {"auth_identify", email, "POST", identify, 429, "", nullptr, ne("Could not check that email.")},
        {"auth_identify", email, "POST", identify, 500, "", nullptr, ne("Could not check that email.")},
        {"auth_identify", email, "POST", identify, 201, R"({"next":"password"})", nullptr,
         ne("Could not check that email.")},

        {"auth_password_login", login, "POST", pw, 200, R"({"pre_auth_token":"P","expires_in":300})", mfa, nullptr},
        {"auth_password_login", login, "POST", pw, 200, "{", nullptr, ne("Invalid response format from server")},
        {"auth_password_login", login, "POST", pw, 401, R"({"error":"policy"})", nullptr,
         error_json("invalid_credentials", "Invalid email or password.")},
        {"auth_password_login", login, "POST", pw, 429, "", nullptr,
         error_json("rate_limited", "Rate limit exceeded. Please try again later.")},
        {"auth_password_login", login, "POST", pw, 403, "", nullptr, ne("Unexpected status code: 403")},
        {"auth_password_login", login, "POST", pw, 404, "", nullptr, ne("Unexpected status code: 404")},
        {"auth_password_login", login, "POST", pw, 201, verify_body("A", "R", 60), nullptr,
         ne("Unexpected status code: 201")},

        {"auth_request_otp", email, "POST", req, 200, "", nullptr, nullptr},
        {"auth_request_otp", email, "POST", req, 404, "", nullptr, nullptr},
        {"auth_request_otp", email, "POST", req, 422, "", nullptr, nullptr},
        {"auth_request_otp", email, "POST", req, 503, "", nullptr, nullptr},
        {"auth_request_otp", email, "POST", req, 429, "", nullptr,
         error_json("rate_limited", "Rate limit exceeded. Please try again later.")},

        {"auth_verify_otp", otp, "POST", ver, 401, "", nullptr,
         error_json("invalid_or_expired_code", "Invalid or expired code.")},
        {"auth_verify_otp", otp, "POST", ver, 429, "", nullptr,
         error_json("rate_limited", "Rate limit exceeded. Please try again later.")},
        {"auth_verify_otp", otp, "POST", ver, 410, "", nullptr, ne("Unexpected status code: 410")},
        {"auth_verify_otp", otp, "POST", ver, 200, R"({"pre_auth_token":"P","expires_in":300})", nullptr,
         ne("Invalid response format from server")},

        {"auth_totp_verify", totp, "POST", tv, 401, R"({"error":"expired"})", nullptr,
         error_json("invalid_code", "Incorrect code.")},
        {"auth_totp_verify", totp, "POST", tv, 429, "", nullptr,
         error_json("rate_limited", "Rate limit exceeded. Please try again later.")},
        {"auth_totp_verify", totp, "POST", tv, 403, "", nullptr, ne("Unexpected status code: 403")},
        {"auth_totp_verify", totp, "POST", tv, 200, R"({"pre_auth_token":"P","expires_in":300})", nullptr,
         ne("Invalid response format from server")},

        {"auth_capabilities", none, "GET", caps, 200, R"({"totp":true,"otp":false,"password":true})",
         Json{{"password", true}, {"otp", false}, {"totp", true}, {"password_min_length", 8}}, nullptr},
        {"auth_capabilities", none, "GET", caps, 200, R"({"password":true,"otp":true,"totp":false,"password_min_length":12})",
         Json{{"password", true}, {"otp", true}, {"totp", false}, {"password_min_length", 12}}, nullptr},
        {"auth_capabilities", none, "GET", caps, 404, "", nullptr, error_json("not_found", "HTTP 404")},
        {"auth_capabilities", none, "GET", caps, 500, R"({"error":"x"})", nullptr,
         error_json("upstream_error", R"({"error":"x"})")},
        {"auth_capabilities", none, "GET", caps, 401, "nope", nullptr, error_json("unauthorized", "nope")},

        {"auth_change_password", change, "POST", mp, 401, "policy", nullptr,
         error_json("invalid_credentials", "Invalid email or password.")},
        {"auth_change_password", change, "POST", mp, 400, "too short (policy)", nullptr,
         error_json("password_policy", "Password does not meet policy: too short (policy)")},
        {"auth_change_password", change, "POST", mp, 500, "", nullptr, ne("Password change failed (HTTP 500): ")},
        {"auth_change_password", change, "POST", mp, 409, "Policy", nullptr,
         ne("Password change failed (HTTP 409): Policy")},
    };

    Dispatch d(env());
    sign_in(d, 3600);  // the password change needs a session
    // All rows run against one signed-in process, so each must leave the session in place for
    // those after it. The rejected 201 sign-in carries token "A", which would show up in the file
    // check below if it were installed.
    for (const auto& row : rows) {
        // Setting a route again replaces its earlier reply, which lets many rows use the same path
        // one after another.
        box.on(row.method, row.path, Reply::json(row.status, row.body));
        Json r = d.call(row.cmd, row.args);
        std::string what = std::string(row.cmd) + " " + std::to_string(row.status) + " " + row.body;
        if (!row.reject.is_null()) {
            EXPECT_EQ(r["reject"], row.reject) << what << " -> " << r;
            if (r.contains("reject")) {
                EXPECT_EQ(dump_compact(r["reject"]).rfind(R"({"code":)", 0), 0u);  // code first
            }
        } else {
            // Checked before the comparison because a missing resolve could read as null, and a
            // row expecting null would then pass on a rejection.
            ASSERT_TRUE(r.contains("resolve")) << what << " -> " << r;
            // Comparing the printed text also pins the key order. The first capabilities body
            // comes as totp, otp, password, yet the result must start with password.
            EXPECT_EQ(dump_compact(r["resolve"]), dump_compact(row.resolve)) << what;
        }
    }
    // The failed rows left the first session alone.
    EXPECT_NE(read_text(session_file()).find(R"("access_token":"A1")"), std::string::npos);

    // Capabilities that cannot be read.
    for (const char* body : {R"({"password":true,"otp":false})",
                             R"({"password":true,"otp":false,"totp":true,"password_min_length":12.5})"}) {
        // The first body lacks totp, which has no default, and the second gives 12.5 where a whole
        // number is needed. Only the start of the message is compared, since the rest is the
        // parser's own wording.
        box.on("GET", caps, Reply::json(200, body));
        Json r = d.call("auth_capabilities")["reject"];
        EXPECT_EQ(r["code"], "upstream_error") << body;
        EXPECT_EQ(r["message"].get<std::string>().rfind("Failed to parse response: ", 0), 0u) << r;
    }

    // A code reply installs the session, must_set_password always false there.
    box.on("POST", ver, Reply::json(200, verify_body("A3", "R3", 600, R"(,"must_set_password":true)")));
    // The reply asks for a new password, yet the result says false. The same flag in the password
    // reply further down is passed on as true.
    Json r = d.call("auth_verify_otp", otp);
    EXPECT_EQ(r["resolve"]["kind"], "session");
    EXPECT_EQ(r["resolve"]["must_set_password"], false);
    EXPECT_NE(read_text(session_file()).find(R"("access_token":"A3")"), std::string::npos);

    // A password reply asking for a new password says so.
    box.on("POST", pw, Reply::json(200, verify_body("A4", "R4", 600, R"(,"must_set_password":true)")));
    EXPECT_EQ(d.call("auth_password_login", login)["resolve"]["must_set_password"], true);

    // A password change accepted with 204 signs out, sending the held token.
    box.on("POST", mp, Reply::empty(204));
    box.clear_requests();
    EXPECT_EQ(d.call("auth_change_password", change)["resolve"], nullptr);
    auto sent = box.requests_to("POST", mp);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"current_password":"old","new_password":"new"})");
    // A4 comes from the latest sign-in, which replaced A3 from the code sign-in and A1 from the
    // start.
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer A4");
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    EXPECT_EQ(d.call("auth_current")["resolve"], nullptr);
    // The session ended with the accepted change, so a repeat is refused for lack of one, although
    // the box would still answer 204.
    EXPECT_EQ(d.call("auth_change_password", change)["reject"], error_json("not_authenticated", "Not authenticated."));
    EXPECT_EQ(d.finish(), 0);
}

TEST_F(Scenario, TwoFactorBodies) {
    // The one reply serves every call in this test, which is about which optional fields end up in
    // the request body.
    box.on("POST", "/v1/auth/totp/verify", Reply::json(200, verify_body("A5", "R5", 900, R"(,"must_set_password":true)")));
    Dispatch d(env());
    Json r = d.call("auth_totp_verify", {{"preAuthToken", "P"}, {"recoveryCode", "rc-1"}});
    EXPECT_EQ(dump_compact(r["resolve"]["user"]), R"({"id":"u1","email":"a@b.c","name":null})");
    EXPECT_GE(r["resolve"]["expires_in"].get<long>(), 899);
    EXPECT_EQ(r["resolve"]["must_set_password"], false);
    // Unlike the password and code sign-ins, this command has just one kind of success, so its
    // result carries no kind.
    EXPECT_FALSE(r["resolve"].contains("kind"));
    // An optional argument given as null is treated as absent and left out of the body. With both
    // codes given both are sent, and with neither the request still goes out with the token alone.
    d.call("auth_totp_verify", {{"preAuthToken", "P"}, {"code", "123456"}, {"recoveryCode", nullptr}});
    d.call("auth_totp_verify", {{"preAuthToken", "P"}, {"code", "1"}, {"recoveryCode", "2"}});
    d.call("auth_totp_verify", {{"preAuthToken", "P"}});
    EXPECT_EQ(d.call("auth_totp_verify", {{"code", "1"}})["reject"],
              "command auth_totp_verify missing required key preAuthToken");
    EXPECT_EQ(d.call("auth_is_locked")["resolve"], false);
    EXPECT_EQ(d.finish(), 0);
    auto sent = box.requests_to("POST", "/v1/auth/totp/verify");
    // Five calls were made but four requests arrive: the one without preAuthToken is turned down
    // before anything is sent.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].body, R"({"pre_auth_token":"P","recovery_code":"rc-1"})");
    EXPECT_EQ(sent[1].body, R"({"code":"123456","pre_auth_token":"P"})");
    EXPECT_EQ(sent[2].body, R"({"code":"1","pre_auth_token":"P","recovery_code":"2"})");
    EXPECT_EQ(sent[3].body, R"({"pre_auth_token":"P"})");
    // The first call already installed a session, so this also shows that its access token is not
    // attached to the later verifications.
    for (const auto& s : sent) EXPECT_FALSE(s.header("Authorization"));
}

// Arguments are read in order; the first one missing or mistyped is the shell's rejection and
// nothing reaches the box.
TEST_F(Scenario, DeeplyNestedRepliesAnswerAnErrorAndNothingCrashes) {
    // Code that recursed once per level, whether to parse, copy or free the value, would need
    // 100000 nested calls and could run out of stack.
    const int depth = 100000;
    const std::string deep_array = std::string(depth, '[') + std::string(depth, ']');
    std::string deep_object;
    // For a depth of 2 this gives {"a":{"a":1}}, so the text is valid JSON and depth is the only
    // unusual thing about it.
    for (int i = 0; i < depth; ++i) deep_object += R"({"a":)";
    deep_object += "1" + std::string(depth, '}');
    struct Row {
        const char* cmd;
        Json args;
        const char* method;
        const char* path;
        const char* code;
        const char* message_start;
    } rows[] = {
        {"box_meta_version", Json::object(), "GET", "/v1/meta/version", "upstream_error", "Failed to parse response: "},
        {"auth_capabilities", Json::object(), "GET", "/v1/auth/capabilities", "upstream_error",
         "Failed to parse response: "},
        {"auth_password_login", Json{{"email", "a@b.c"}, {"password", "pw"}}, "POST", "/v1/auth/password/verify",
         "network_error", "Invalid response format from server"},
    };
    Dispatch d(env());
    for (const auto& row : rows) {
        // The deep value is tried as the whole reply and also inside an ordinary object and array,
        // so a check that looked only at the outermost level would not be enough.
        for (const std::string& body : {deep_array, deep_object, R"({"data":)" + deep_array + "}",
                                        R"({"data":)" + deep_object + "}", "[" + deep_object + "]"}) {
            box.on(row.method, row.path, Reply::json(200, body));
            Json r = d.call(row.cmd, row.args);
            // Only the first 200 characters are shown on failure, because the answer could be as
            // large as the reply.
            ASSERT_TRUE(r.contains("reject")) << row.cmd << " " << r.dump().substr(0, 200);
            EXPECT_EQ(r["reject"]["code"], row.code) << row.cmd;
            EXPECT_TRUE(r["reject"]["message"].get<std::string>().starts_with(row.message_start)) << r;
        }
    }
    // A child killed by a signal would give 128 plus the signal number, for example 139 for signal
    // 11, so 0 shows that one process survived every reply.
    EXPECT_EQ(d.finish(), 0);
}

TEST_F(Scenario, ArgumentRejectionsSendNothing) {
    // rejection is compared as a prefix. For a missing key it is the whole message; for a wrong
    // type the parser's own words follow. A required argument given as null counts as wrongly
    // typed, not as missing.
    struct Case {
        const char* cmd;
        Json args;
        const char* rejection;
    } cases[] = {
        {"auth_password_login", {{"email", "a"}}, "command auth_password_login missing required key password"},
        {"auth_verify_otp", {{"code", "1"}}, "command auth_verify_otp missing required key email"},
        {"auth_request_otp", {{"email", nullptr}}, "invalid args `email` for command `auth_request_otp`: "},
        {"auth_change_password", {{"currentPassword", 1}, {"newPassword", "x"}},
         "invalid args `currentPassword` for command `auth_change_password`: "},
        {"auth_change_password", {{"currentPassword", "x"}}, "command auth_change_password missing required key newPassword"},
        {"auth_totp_verify", {{"preAuthToken", "P"}, {"code", 5}}, "invalid args `code` for command `auth_totp_verify`: "},
    };
    Dispatch d(env());
    for (const auto& c : cases) {
        Json r = d.call(c.cmd, c.args);
        // Argument errors are rejected with a plain string, while errors from the command itself
        // are objects with code and message. The type check tells the two apart.
        ASSERT_TRUE(r.contains("reject") && r["reject"].is_string()) << c.cmd << " " << r;
        EXPECT_EQ(r["reject"].get<std::string>().rfind(c.rejection, 0), 0u) << r;
    }
    EXPECT_EQ(d.finish(), 0);
    EXPECT_EQ(box.request_count(), 0u);
}

TEST_F(Scenario, SignOutSendsTheHeldTokenAndNoBody) {
    // The box fails the request on purpose: the local session and its file must go all the same.
    box.on("POST", "/v1/auth/logout", Reply::json(500, "{}"));
    Dispatch d(env());
    sign_in(d, 10);  // due for refresh, but sign-out sends the token as held
    box.clear_requests();
    EXPECT_EQ(d.call("auth_logout")["resolve"], nullptr);
    // Every request is fetched here, not just those to the sign-out path, so a refresh made
    // beforehand would show up as a second entry.
    auto sent = box.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/v1/auth/logout");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer A1");
    EXPECT_EQ(sent[0].body, "");
    EXPECT_FALSE(sent[0].header("Content-Type"));
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    EXPECT_EQ(d.call("auth_current")["resolve"], nullptr);

    // Fresh token names make sure the next header check cannot be met by a value left from the
    // first session.
    sign_in(d, 3600, "A9", "R9");
    box.clear_requests();
    // No reply was set up for this path, and the sign-out must still resolve.
    EXPECT_EQ(d.call("auth_logout_all")["resolve"], nullptr);
    ASSERT_EQ(box.request_count(), 1u);
    EXPECT_EQ(box.requests()[0].target, "/v1/auth/logout-all");
    EXPECT_EQ(box.requests()[0].header("Authorization"), "Bearer A9");
    EXPECT_EQ(d.finish(), 0);
}

TEST_F(Scenario, UnreachableBox) {
    orvik::testing::ClosedPort closed;
    std::string url = "http://127.0.0.1:" + std::to_string(closed.port());
    Dispatch d({{"ORVIK_DATA_DIR", data.path.string()}, {"ORVIK_BOX_URL", url}});
    // These five commands share one message for a failed connection. auth_request_otp is among
    // them, so it ignores most error statuses but does not hide that the box was never reached.
    const Json connect = error_json("network_error", "Failed to connect to authentication server");
    EXPECT_EQ(d.call("auth_identify", {{"email", "a"}})["reject"], connect);
    EXPECT_EQ(d.call("auth_password_login", {{"email", "a"}, {"password", "b"}})["reject"], connect);
    EXPECT_EQ(d.call("auth_request_otp", {{"email", "a"}})["reject"], connect);
    EXPECT_EQ(d.call("auth_verify_otp", {{"email", "a"}, {"code", "b"}})["reject"], connect);
    EXPECT_EQ(d.call("auth_totp_verify", {{"preAuthToken", "a"}})["reject"], connect);
    // Capabilities words its connection failure differently and adds the cause, so only the fixed
    // beginning is compared.
    Json caps = d.call("auth_capabilities")["reject"];
    EXPECT_EQ(caps["code"], "network_error");
    EXPECT_EQ(caps["message"].get<std::string>().rfind("Request failed: ", 0), 0u);
    EXPECT_EQ(d.finish(), 0);

    // Signed in on a box that then goes away: sign-out still ends the session.
    box.on("POST", "/v1/auth/password/verify", Reply::json(200, verify_body("A1", "R1", 3600)));
    Dispatch d2(env());
    ASSERT_EQ(d2.call("auth_password_login", {{"email", "a"}, {"password", "b"}})["resolve"]["kind"], "session");
    box.stop();
    EXPECT_EQ(d2.call("auth_logout")["resolve"], nullptr);
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    // The missing session is noticed before any connection is tried, otherwise the stopped box
    // would give network_error here.
    Json pc = d2.call("auth_change_password", {{"currentPassword", "a"}, {"newPassword", "b"}});
    EXPECT_EQ(pc["reject"], error_json("not_authenticated", "Not authenticated."));
    EXPECT_EQ(d2.finish(), 0);
}

// The trace appears only with the flag, line for line as written, and no line ever carries a
// secret.
TEST_F(Scenario, TraceLinesWithoutSecrets) {
    const std::string access = "acc-SECRET-1", refresh = "ref-SECRET-1";
    box.on("POST", "/v1/auth/totp/verify", Reply::json(401, ""));
    box.on("POST", "/v1/me/password", Reply::text(400, "bad"));
    // The same calls run with and without the flag. Without it standard error must be completely
    // empty.
    for (bool debug : {true, false}) {
        auto e = env();
        // Blanks around the value are ignored, and "yes" turns the trace on just as "1" does
        // elsewhere. The skew on the next line is likewise accepted with a plus sign and read as
        // 20.
        if (debug) e["ORVIK_AUTH_DEBUG"] = " yes ";
        e["ORVIK_AUTH_REFRESH_SKEW_SECONDS"] = "+20";
        Dispatch d(e);
        // Has to be set on each pass, because the previous one leaves this route answering 401.
        box.on("POST", "/v1/auth/refresh", Reply::json(200, verify_body("acc-SECRET-2", "ref-SECRET-2", 3600)));
        // Fifteen seconds is within the skew of 20, so the first auth_ensure_fresh refreshes. The
        // second finds about 3600 seconds left and answers from the held session.
        sign_in(d, 15, access, refresh);
        EXPECT_TRUE(d.call("auth_ensure_fresh")["resolve"].is_object());
        EXPECT_TRUE(d.call("auth_ensure_fresh")["resolve"].is_object());
        // Brings the life back to 15 seconds so that the next three calls are all due. The 503 and
        // the dropped connection keep this session, the 401 ends it, and the call after that finds
        // none.
        sign_in(d, 15, access, refresh);
        box.on("POST", "/v1/auth/refresh", Reply::text(503, "busy"));
        EXPECT_TRUE(d.call("auth_ensure_fresh")["resolve"].is_object());
        box.on("POST", "/v1/auth/refresh", Reply::close_without_reply());
        EXPECT_TRUE(d.call("auth_ensure_fresh")["resolve"].is_object());
        box.on("POST", "/v1/auth/refresh", Reply::empty(401));
        EXPECT_EQ(d.call("auth_ensure_fresh")["resolve"], nullptr);
        EXPECT_EQ(d.call("auth_ensure_fresh")["resolve"], nullptr);
        // The password change is only sent with a session held, so one is needed again after the
        // forced sign-out.
        sign_in(d, 3600, access, refresh);
        d.call("auth_totp_verify", {{"preAuthToken", "pre-SECRET"}, {"code", "code-SECRET"}});
        d.call("auth_change_password", {{"currentPassword", "pw-SECRET"}, {"newPassword", "pw-SECRET-2"}});
        Json snap = d.call("auth_debug_snapshot")["resolve"];
        EXPECT_EQ(snap["refresh_skew_seconds"], 20);
        EXPECT_EQ(snap["debug_enabled"], debug);
        d.call("auth_logout");
        EXPECT_EQ(d.finish(), 0);
        std::string err = d.stderr_text();
        if (!debug) {
            EXPECT_EQ(err, "");
            continue;
        }
        // The tokens, the verification codes and the passwords of the change all contain this
        // marker, so one search covers them all.
        EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;
        std::istringstream lines(err);
        std::string line;
        std::vector<std::string> texts;
        while (std::getline(lines, line)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(\[auth-trace t=(\d+)\] (.*))"))) << line;
            texts.push_back(m[2]);
        }
        // One second may pass between the sign-in and the trace line, hence 14 or 15. The same
        // allowance gives 3599 or 3600 for a refreshed session.
        const std::string due = R"(ensure_fresh: refreshing \(expires_in=1[45]s <= skew=20s\))";
        const std::string post = R"(POST /v1/auth/refresh \(access token had 1[45]s left\))";
        // The entries are patterns, so literal brackets and dots are escaped. Their order follows
        // the calls above, and the sign-ins, the failed verification, the password change and the
        // sign-out add no lines of their own.
        const std::vector<std::string> want = {
            "refresh skew resolved to 20s",
            due,
            post,
            R"(refresh rotated ok, new expires_in=(3600|3599)s)",
            R"(ensure_fresh: refresh ok, new expires_in=(3600|3599)s)",
            R"(ensure_fresh: cached session ok \(expires_in=(3600|3599)s > skew=20s\))",
            due,
            post,
            "refresh unexpected status 503 body=busy",
            R"(ensure_fresh: transient refresh failure \(network_error: Unexpected status code: 503\) - keeping session with 1[45]s left)",
            due,
            post,
            "refresh transport error: .+",
            R"(ensure_fresh: transient refresh failure \(network_error: Failed to connect to authentication server\) - keeping session with 1[45]s left)",
            due,
            post,
            R"(refresh REJECTED 401 after 1[45]s of token life\. Box said: <empty body>)",
            R"(ensure_fresh: SIGN-OUT - box rejected the refresh token \(had 1[45]s of access-token life left\)\. )"
            R"(Check the box's \[session\] log at this timestamp for the reason\. Invalid or expired refresh token\.)",
            "ensure_fresh: no session held",
        };
        // Must stop the test on a mismatch, since the loop below indexes both lists by the same
        // position.
        ASSERT_EQ(texts.size(), want.size()) << err;
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_TRUE(std::regex_match(texts[i], std::regex(want[i]))) << i << ": " << texts[i];
    }
}

TEST_F(Scenario, MockModeAnswersLocally) {
    // Capabilities are still asked of the box in mock mode, so this is the one route that needs a
    // reply.
    box.on("GET", "/v1/auth/capabilities", Reply::json(200, R"({"password":true,"otp":true,"totp":false})"));
    Dispatch d(env_with({{"ORVIK_AUTH_MODE", "mock"}}));
    EXPECT_EQ(d.call("auth_identify", {{"email", "a@b.c"}})["resolve"], Json({{"next", "password"}}));
    EXPECT_EQ(d.call("auth_request_otp", {{"email", "a@b.c"}})["resolve"], nullptr);
    EXPECT_EQ(d.call("auth_request_otp", {{"email", "a@b.c"}})["resolve"], nullptr);
    EXPECT_EQ(d.call("auth_password_login", {{"email", "a@b.c"}, {"password", ""}})["reject"],
              error_json("invalid_credentials", "Invalid email or password."));
    EXPECT_EQ(d.call("auth_totp_verify", {{"preAuthToken", "P"}})["reject"], error_json("invalid_code", "Incorrect code."));
    // Either kind of code will do, but one must be given, as the rejection before shows. The mock
    // builds the user's address from the pre-auth token, here abc.
    Json t = d.call("auth_totp_verify", {{"preAuthToken", "abc"}, {"recoveryCode", "x"}})["resolve"];
    EXPECT_EQ(t["user"]["email"].get<std::string>().rfind("user_abc@", 0), 0u) << t;
    EXPECT_EQ(d.call("auth_change_password", {{"currentPassword", "a"}, {"newPassword", "b"}})["reject"],
              error_json("not_implemented", "On-box adapter not wired yet."));
    EXPECT_EQ(d.call("auth_capabilities")["resolve"]["password_min_length"], 8);
    // Only the second code is good, and only once.
    std::string err = d.stderr_text();
    // The mock prints each code on standard error, which is the only way for the test to learn it.
    // Two requests were made, so two codes must be found, in the order they were issued.
    std::regex code_re(R"(\[mock-otp\] code for a@b\.c: (\d{6})\n)");
    std::vector<std::string> codes;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), code_re); it != std::sregex_iterator(); ++it)
        codes.push_back((*it)[1]);
    ASSERT_EQ(codes.size(), 2u) << err;
    const Json refused = error_json("invalid_or_expired_code", "Invalid or expired code.");
    // Two six-digit codes can happen to be equal. The first would then be valid, and trying it
    // would use it up before the real check.
    if (codes[0] != codes[1]) {
        EXPECT_EQ(d.call("auth_verify_otp", {{"email", "a@b.c"}, {"code", codes[0]}})["reject"], refused);
    }
    // The address is matched by exact case, and this refused attempt must not use up the code,
    // which the next call still needs.
    EXPECT_EQ(d.call("auth_verify_otp", {{"email", "A@b.c"}, {"code", codes[1]}})["reject"], refused);
    Json s = d.call("auth_verify_otp", {{"email", "a@b.c"}, {"code", codes[1]}})["resolve"];
    EXPECT_EQ(dump_compact(s), R"({"kind":"session","user":{"id":")" + orvik::auth::mock_user_id("a@b.c") +
                                   R"(","email":"a@b.c","name":null},"expires_in":900,"must_set_password":false})");
    EXPECT_EQ(d.call("auth_verify_otp", {{"email", "a@b.c"}, {"code", codes[1]}})["reject"], refused);
    Json r = d.call("auth_refresh")["resolve"];
    EXPECT_EQ(r["expires_in"], 900);
    std::string file = read_text(session_file());
    // After each prefix come 36 characters of lower-case hex digits and hyphens. The values differ
    // from run to run, so only their shape is checked.
    EXPECT_TRUE(std::regex_search(file, std::regex(R"("access_token":"access_[0-9a-f-]{36}","refresh_token":"refresh_[0-9a-f-]{36}")")))
        << file;
    EXPECT_EQ(d.call("auth_logout")["resolve"], nullptr);
    // A second sign-out with no session held still resolves here, whereas against a real box a
    // sign-out without one is rejected.
    EXPECT_EQ(d.call("auth_logout")["resolve"], nullptr);
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    EXPECT_EQ(d.finish(), 0);
    ASSERT_EQ(box.request_count(), 1u);  // capabilities only
    EXPECT_EQ(box.requests()[0].target, "/v1/auth/capabilities");
}

// "session.json" cannot be written: the sign-in still succeeds, one "[auth]" line says so.
TEST_F(Scenario, SaveFailureIsLoggedAndTheSessionStaysInMemory) {
    // A directory with something in it stands where the file belongs, so the final rename cannot
    // replace it. This works whatever rights the user running the tests has.
    std::filesystem::create_directories(session_file() / "blocked");
    box.on("POST", "/v1/auth/password/verify", Reply::json(200, verify_body("A1", "R1", 3600)));
    Dispatch d(env());
    EXPECT_EQ(d.call("auth_password_login", {{"email", "a@b.c"}, {"password", "pw"}})["resolve"]["kind"], "session");
    EXPECT_EQ(d.call("auth_current")["resolve"]["user"]["id"], "u1");
    // The state follows the session held in memory, even though it could not be stored.
    EXPECT_EQ(d.call("auth_is_locked")["resolve"], false);
    EXPECT_EQ(d.finish(), 0);
    std::string err = d.stderr_text();
    EXPECT_EQ(err.rfind("[auth] Failed to save session: rename: ", 0), 0u) << err;
    // Exactly one line is allowed; its end is the system's own error text, so only the beginning
    // is compared above.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(err.find("A1"), std::string::npos);
}

TEST_F(Scenario, ALeftOverSessionTempIsRemovedAtStartAndAtSignOut) {
    const auto tmp = data.file("session.tmp");
    const std::string tokens = R"({"access_token":"OLD-A","refresh_token":"OLD-R","user":{"id":"u","email":"e","name":null},"expires_at_unix":1})";
    // Written before the child starts, as if an earlier run had been cut off in the middle of a
    // save.
    write_text(tmp, tokens);
    {
        Dispatch d(env());
        // The answer also proves that start-up is over, so the file check after it does not race
        // with the cleanup. The leftover must not count as a stored session, hence false.
        EXPECT_EQ(d.call("auth_is_locked")["resolve"], false);
        EXPECT_FALSE(std::filesystem::exists(tmp));
    }

    // A save that cannot finish leaves its temporary file, tokens and all; sign-out removes it.
    std::filesystem::create_directories(session_file() / "blocked");
    Dispatch d(env());
    sign_in(d, 3600);
    // Confirms that the failed save really left the file behind; without that, its absence after
    // the sign-out would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(tmp));
    EXPECT_NE(read_text(tmp).find("A1"), std::string::npos);
    box.on("POST", "/v1/auth/logout", Reply::empty(204));
    EXPECT_EQ(d.call("auth_logout")["resolve"], nullptr);
    EXPECT_FALSE(std::filesystem::exists(tmp));

    // The local sign-out when another box is paired or the box is cleared.
    write_text(tmp, tokens);
    // No session is held any more at this point, so the removal must not depend on there being one
    // to end.
    EXPECT_EQ(d.call("box_clear")["resolve"], nullptr);
    EXPECT_FALSE(std::filesystem::exists(tmp));
}

// The demo box's sign-in content, in-process on the box double.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include "demo.hpp"
#include "double_client.hpp"

using double_test::Call;
using double_test::perform;
using orvik::devbox::DemoBox;
using orvik::devbox::totp_code;
using orvik::testing::BoxDouble;
using Json = nlohmann::json;
namespace demo = orvik::devbox::demo;

namespace {

// A code is read as text and computed from the base32 key and a time in seconds. With the standard
// 30-second step, second 59 falls in step 1 (59 / 30 rounded down).
TEST(DemoTotp, MatchesTheReferenceValuesAndRefusesWhatIsNotBase32) {
    // The reference key "12345678901234567890" in base32; its eight-digit codes end in these six.
    const std::string key = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    EXPECT_EQ(totp_code(key, 59), "287082");
    // The leading zero must survive, so the code has to be padded to six digits; printed as a
    // plain number it would come out as 81804.
    EXPECT_EQ(totp_code(key, 1111111109), "081804");
    // This time does not fit in 32 bits, so the seconds must stay 64-bit all the way through.
    EXPECT_EQ(totp_code(key, 20000000000), "353130");
    // A space and an exclamation mark are outside the base32 alphabet. Refusal shows as an empty
    // string, not as an exception.
    EXPECT_EQ(totp_code("not base32!", 59), "");
    EXPECT_EQ(totp_code("", 59), "");
}

// Each test gets a fresh box, clock and server. The order of the members matters: the callbacks in
// `box` capture `this` and use the clock, the mutex and the lines, so those are declared first and
// are destroyed after `server` and `box`.
struct Demo : ::testing::Test {
    // Time stands still until a test adds to it, so expiry is tested without waiting. The start is
    // a multiple of 30, the beginning of a TOTP step. It is atomic so that it can be read from
    // another thread while a test moves it.
    std::atomic<std::int64_t> clock{1'800'000'000};
    std::mutex said_mutex;
    std::vector<std::string> said;
    // The last test steps 3601 seconds to get past this token lifetime, so the two numbers belong
    // together.
    DemoBox box{DemoBox::Options{.token_seconds = 3600,
                                 .now = [this] { return clock.load(); },
                                 .say = [this](const std::string& line) {
                                     // The same mutex guards `last_said`, so a line may be added
                                     // on one thread while the test reads on another.
                                     std::lock_guard lk(said_mutex);
                                     said.push_back(line);
                                 }}};
    BoxDouble server;

    void SetUp() override { box.install(server); }

    // Sends one request to the double and returns the whole answer, whatever its status. Passing
    // `{}` for the body means no body at all, which is how the tests give a token to a GET.
    double_test::Result call(const std::string& method, const std::string& path, std::optional<Json> body = {},
                             std::optional<std::string> token = {}) {
        Call c;
        c.method = method;
        c.url = server.base_url() + path;
        // The content type goes out together with a body, so a request without one carries
        // neither.
        if (body) {
            c.body = body->dump();
            c.headers.push_back("Content-Type: application/json");
        }
        if (token) c.headers.push_back("Authorization: Bearer " + *token);
        return perform(c);
    }
    // Parsing throws when the body is not JSON, which fails the test at that point.
    Json json(const double_test::Result& r) { return Json::parse(r.body); }

    std::string last_said() {
        std::lock_guard lk(said_mutex);
        // The line is returned as a copy, so it stays valid after the lock is released, even if
        // more lines are added.
        return said.empty() ? "" : said.back();
    }
};

TEST_F(Demo, PasswordSignInAndTheLockoutAfterFiveFailures) {
    // The address is matched without regard to case and comes back in lower case.
    auto ok = call("POST", "/v1/auth/password/verify", Json{{"email", "Ann@Example.com"}, {"password", demo::password}});
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(json(ok)["user"]["email"], "ann@example.com");
    EXPECT_EQ(json(ok)["must_set_password"], false);
    // All five wrong passwords get a plain 401; the lock shows on the attempt after them.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(call("POST", "/v1/auth/password/verify", Json{{"email", "ann@example.com"}, {"password", "x"}}).status, 401);
    // Even the right password gets 429 here, so the lock is decided ahead of the password.
    EXPECT_EQ(call("POST", "/v1/auth/password/verify", Json{{"email", "ann@example.com"}, {"password", demo::password}}).status,
              429);
    // After 61 seconds the lock is over, and the same request succeeds again.
    clock += 61;
    EXPECT_EQ(call("POST", "/v1/auth/password/verify", Json{{"email", "ann@example.com"}, {"password", demo::password}}).status,
              200);
    // An unknown address gets the same status as a wrong password.
    EXPECT_EQ(call("POST", "/v1/auth/password/verify", Json{{"email", "nobody@example.com"}, {"password", "x"}}).status, 401);
    EXPECT_EQ(call("POST", "/v1/auth/password/verify", std::nullopt).status, 400);
}

TEST_F(Demo, TwoFactorWithThePrintedCodeOrTheRecoveryCodeOnce) {
    // For this account the right password yields a pre-auth token, to be exchanged together with a
    // second factor.
    auto first = json(call("POST", "/v1/auth/password/verify", Json{{"email", "tess@example.com"}, {"password", demo::password}}));
    ASSERT_TRUE(first.contains("pre_auth_token"));
    // The clock has not moved since the sign-in, so the code computed here is the one the box
    // printed.
    std::string code = totp_code(demo::totp_secret, clock);
    EXPECT_NE(last_said().find(code), std::string::npos);
    std::string pre = first["pre_auth_token"];
    // A wrong code is refused but leaves the pre-auth token usable: the next request succeeds with
    // the same one.
    EXPECT_EQ(call("POST", "/v1/auth/totp/verify", Json{{"code", "000000"}, {"pre_auth_token", pre}}).status, 401);
    auto ok = call("POST", "/v1/auth/totp/verify", Json{{"code", code}, {"pre_auth_token", pre}});
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(json(ok)["user"]["id"], "u-tess");
    EXPECT_EQ(call("POST", "/v1/auth/totp/verify", Json{{"code", code}, {"pre_auth_token", pre}}).status, 401) << "single use";

    // Every attempt below needs a new pre-auth token, because a successful verification uses up
    // the old one.
    auto again = [&] {
        return json(call("POST", "/v1/auth/password/verify", Json{{"email", "tess@example.com"}, {"password", demo::password}}))
            ["pre_auth_token"]
                .get<std::string>();
    };
    EXPECT_EQ(call("POST", "/v1/auth/totp/verify", Json{{"pre_auth_token", again()}, {"recovery_code", demo::recovery_code}}).status,
              200);
    // The pre-auth token is new, so what is refused is the second use of the recovery code.
    EXPECT_EQ(call("POST", "/v1/auth/totp/verify", Json{{"pre_auth_token", again()}, {"recovery_code", demo::recovery_code}}).status,
              401);
    clock += 301;
    std::string late = again();
    clock += 301;
    // The code is computed after the clock moved, so it is current, and it belongs to a later step
    // than the one used above (602 seconds on, 20 steps). That leaves the 301-second age of the
    // token as the reason for the 401.
    EXPECT_EQ(call("POST", "/v1/auth/totp/verify", Json{{"code", totp_code(demo::totp_secret, clock)}, {"pre_auth_token", late}}).status,
              401)
        << "the pre-auth token expired";
}

TEST_F(Demo, EmailCodesArePrintedUsedOnceAndLimited) {
    ASSERT_EQ(call("POST", "/v1/auth/otp/request", Json{{"email", "otto@example.com"}}).status, 200);
    std::string line = last_said();
    // The printed line holds the code right after its first colon and space: `find` gives the
    // colon, adding 2 skips both characters, and the next six are the code.
    std::string code = line.substr(line.find(": ") + 2, 6);
    // A wrong guess does not use up the real code, which is accepted next.
    EXPECT_EQ(call("POST", "/v1/auth/otp/verify", Json{{"code", "999999"}, {"email", "otto@example.com"}}).status, 401);
    // The code was requested for the lower-case address, so it is tied to the address regardless
    // of case.
    auto ok = call("POST", "/v1/auth/otp/verify", Json{{"code", code}, {"email", "OTTO@example.com"}});
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(json(ok)["user"]["email"], "otto@example.com");
    EXPECT_EQ(call("POST", "/v1/auth/otp/verify", Json{{"code", code}, {"email", "otto@example.com"}}).status, 401);
    // an unknown address gets the same answer and no code
    EXPECT_EQ(call("POST", "/v1/auth/otp/request", Json{{"email", "who@example.com"}}).body, R"({"sent":true})");
    // Together with the request at the top these make five for this address; the sixth is the one
    // refused with 429.
    for (int i = 0; i < 4; ++i) call("POST", "/v1/auth/otp/request", Json{{"email", "otto@example.com"}});
    EXPECT_EQ(call("POST", "/v1/auth/otp/request", Json{{"email", "otto@example.com"}}).status, 429);
}

TEST_F(Demo, ForcedPasswordChangeRevokesTheSessionAndTakesTheNewPassword) {
    auto signed_in = json(call("POST", "/v1/auth/password/verify",
                               Json{{"email", "finn@example.com"}, {"password", demo::temporary_password}}));
    EXPECT_EQ(signed_in["must_set_password"], true);
    std::string token = signed_in["access_token"];
    // Here the flag sits under `data`, while the sign-in answer has it at the top level.
    EXPECT_EQ(json(call("GET", "/v1/me", {}, token))["data"]["must_set_password"], true);
    // A wrong current password gives 401 without ending the session; the same token is used for
    // the next two attempts.
    EXPECT_EQ(call("POST", "/v1/me/password", Json{{"current_password", "wrong"}, {"new_password", "new-secret-9"}}, token).status,
              401);
    // A password that is too weak gives 400, and the temporary one stays in force for the attempt
    // after it.
    auto weak = call("POST", "/v1/me/password", Json{{"current_password", demo::temporary_password}, {"new_password", "short"}}, token);
    EXPECT_EQ(weak.status, 400);
    EXPECT_NE(weak.body.find("policy"), std::string::npos);
    EXPECT_EQ(call("POST", "/v1/me/password",
                   Json{{"current_password", demo::temporary_password}, {"new_password", "new-secret-9"}}, token)
                  .status,
              204);
    // Even the token that authorised the change is revoked, so the app has to sign in again.
    EXPECT_EQ(call("GET", "/v1/me", {}, token).status, 401) << "signed out everywhere";
    auto again = json(call("POST", "/v1/auth/password/verify", Json{{"email", "finn@example.com"}, {"password", "new-secret-9"}}));
    EXPECT_EQ(again["must_set_password"], false);
}

TEST_F(Demo, InvitationPeekCompleteOnce) {
    // Looking at an invitation does not use it up; the same code is completed further down.
    auto peek = call("GET", std::string("/v1/auth/enrolment?code=") + demo::invitation_code);
    ASSERT_EQ(peek.status, 200);
    EXPECT_EQ(json(peek)["email"], "nia@example.com");
    EXPECT_EQ(json(call("GET", "/v1/auth/enrolment?code=NOPE"))["message"], "invalid or expired code");
    // A refused password leaves the invitation open, so the person can try another one.
    auto weak = call("POST", "/v1/auth/enrolment/complete", Json{{"code", demo::invitation_code}, {"password", "short"}});
    EXPECT_EQ(weak.status, 400);
    EXPECT_NE(json(weak)["message"].get<std::string>().find("password does not meet policy"), std::string::npos);
    auto done = call("POST", "/v1/auth/enrolment/complete", Json{{"code", demo::invitation_code}, {"password", "nia-secret-1"}});
    ASSERT_EQ(done.status, 200);
    EXPECT_EQ(json(done)["user"]["email"], "nia@example.com");
    auto twice = call("POST", "/v1/auth/enrolment/complete", Json{{"code", demo::invitation_code}, {"password", "nia-secret-1"}});
    EXPECT_NE(json(twice)["message"].get<std::string>().find("invalid_or_expired"), std::string::npos);
    // Completing the invitation also set the password, so the ordinary sign-in now works.
    EXPECT_EQ(call("POST", "/v1/auth/password/verify", Json{{"email", "nia@example.com"}, {"password", "nia-secret-1"}}).status, 200);
}

TEST_F(Demo, DirectorySignInThroughItsOwnPage) {
    // Whole objects are compared, so an extra field in the answer would fail this.
    EXPECT_EQ(json(call("POST", "/v1/auth/identify", Json{{"email", "dana@corp.example.com"}})),
              (Json{{"next", "provider"}, {"label", demo::directory_label}}));
    EXPECT_EQ(json(call("POST", "/v1/auth/identify", Json{{"email", "ann@example.com"}}))["next"], "password");
    auto start = json(call("POST", "/v1/auth/oidc/start", Json{{"client", "app"}, {"email", "dana@corp.example.com"}}));
    std::string ticket = start["ticket"];
    EXPECT_EQ(start["url"], server.base_url() + "/demo/directory?ticket=" + ticket);
    // Until the page is approved, the app's polling gets this answer.
    EXPECT_EQ(json(call("GET", "/v1/auth/oidc/result?ticket=" + ticket)), (Json{{"pending", true}}));
    auto page = call("GET", "/demo/directory?ticket=" + ticket);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("dana@corp.example.com"), std::string::npos);
    auto approve = call("GET", "/demo/directory/approve?ticket=" + ticket);
    // The redirect itself is checked, so `perform` must hand back the 302 without following it.
    EXPECT_EQ(approve.status, 302);
    EXPECT_NE(approve.head.find("Location: /demo/directory/done?app_return=1"), std::string::npos);
    auto result = call("GET", "/v1/auth/oidc/result?ticket=" + ticket);
    ASSERT_EQ(result.status, 200);
    EXPECT_EQ(json(result)["user"]["email"], "dana@corp.example.com");
    EXPECT_EQ(call("GET", "/v1/auth/oidc/result?ticket=" + ticket).status, 404) << "a ticket gives one session";

    // The first ticket is spent, so cancelling needs a new one. The app then gets 403, distinct
    // from the 404 of a used ticket.
    std::string cancelled = json(call("POST", "/v1/auth/oidc/start", Json{{"client", "app"}, {"email", "dana@corp.example.com"}}))["ticket"];
    EXPECT_NE(call("GET", "/demo/directory/cancel?ticket=" + cancelled).head.find("directory_error=1"), std::string::npos);
    EXPECT_EQ(call("GET", "/v1/auth/oidc/result?ticket=" + cancelled).status, 403);
    // This address signs in with a password, so there is no directory to start.
    EXPECT_EQ(call("POST", "/v1/auth/oidc/start", Json{{"client", "app"}, {"email", "ann@example.com"}}).status, 400);
}

TEST_F(Demo, RefreshRotatesAndLogoutEnds) {
    auto s = json(call("POST", "/v1/auth/password/verify", Json{{"email", "ann@example.com"}, {"password", demo::password}}));
    auto next = call("POST", "/v1/auth/refresh", Json{{"refresh_token", s["refresh_token"]}});
    ASSERT_EQ(next.status, 200);
    // Refreshing replaces the refresh token; the old one is refused from then on.
    EXPECT_EQ(call("POST", "/v1/auth/refresh", Json{{"refresh_token", s["refresh_token"]}}).status, 401) << "rotated";
    std::string token = json(next)["access_token"];
    EXPECT_EQ(call("GET", "/v1/me", {}, token).status, 200);
    EXPECT_EQ(call("POST", "/v1/auth/logout", {}, token).status, 204);
    EXPECT_EQ(call("GET", "/v1/me", {}, token).status, 401);
    // One second more than the 3600 given as `token_seconds` in the fixture.
    clock += 3601;
    EXPECT_EQ(call("GET", "/v1/me", {}, s["access_token"].get<std::string>()).status, 401) << "expired";
}

}  // namespace

// The demo box's developer console, driven by orvik-dispatch: what a newcomer sees on the
// dashboard, the activity and API-key pages and the two-factor set-up is read by the app's
// own commands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "auth_fixture.hpp"
#include "chat_demo.hpp"
#include "double_client.hpp"
#include "demo.hpp"

using auth_test::Dispatch;
using auth_test::TempDir;
using orvik::Json;
using orvik::devbox::DemoBox;
using orvik::devbox::totp_code;
using orvik::testing::BoxDouble;
namespace demo = orvik::devbox::demo;

namespace {

// The placeholder keeps a missing key distinct from a null result, which some commands return on
// success, and it shows up readably in a failed comparison.
Json resolved(const Json& line) { return line.contains("resolve") ? line["resolve"] : Json("<no resolve>"); }
Json rejected(const Json& line) { return line.contains("reject") ? line["reject"] : Json("<no reject>"); }

// Runs the demo box, its chat part and the server in the test process, with the app's commands
// sent through Dispatch. Members are destroyed in reverse order, so the server goes before the box
// and chat whose handlers it was given, and those go before the clock and the console lines they
// use.
struct DemoConsole : ::testing::Test {
    // Time moves only when a test changes this, so dates, code windows and expiries are exact. It
    // is atomic because the box may read it from another thread.
    std::atomic<std::int64_t> clock{1'800'000'000};  // 2027-01-15, a Friday, 08:00 UTC
    std::mutex said_mutex;
    // Everything the box prints lands here, guarded by said_mutex; read it through console().
    std::vector<std::string> said;
    DemoBox box{DemoBox::Options{.token_seconds = 3600,
                                 .now = [this] { return clock.load(); },
                                 .say = [this](const std::string& line) {
                                     std::lock_guard lk(said_mutex);
                                     said.push_back(line);
                                 }}};
    // Chat has no accounts of its own: both lookups go to the box, one for signed-in users and one
    // for API keys. A pace of zero removes the pauses between words.
    orvik::devbox::ChatDemo chat{orvik::devbox::ChatDemoOptions{
        .user_of = [this](const auto& r) { return box.user_of(r); },
        .api_user_of = [this](const auto& r) { return box.api_user_of(r); },
        .word_pace = std::chrono::milliseconds(0)}};
    BoxDouble server;
    TempDir data;

    void SetUp() override {
        box.install(server);
        chat.install(server);
    }

    // Each call makes a new app on the same data directory and server, so a test can look at what
    // a later start finds.
    std::unique_ptr<Dispatch> app() {
        return std::make_unique<Dispatch>(
            std::map<std::string, std::string>{{"ORVIK_DATA_DIR", data.path.string()}, {"ORVIK_BOX_URL", server.base_url()}});
    }
    // Returns a joined copy made under the lock, so callers can search it while the box goes on
    // printing.
    std::string console() {
        std::lock_guard lk(said_mutex);
        std::string all;
        for (const auto& l : said) all += l + "\n";
        return all;
    }
};

std::int64_t sum(const Json& list, const char* field) {
    std::int64_t n = 0;
    for (const auto& e : list) n += e[field].get<std::int64_t>();
    return n;
}

}  // namespace

// The figures are checked against each other instead of against fixed numbers: daily rows, model
// rows and input plus output must each add up to the totals. The demo data can then change without
// breaking the test, as long as it stays consistent.
TEST_F(DemoConsole, UsageOverTheDaysAndTheLeaderboard) {
    auto d = app();
    ASSERT_EQ(resolved(d->call("auth_password_login", {{"email", "ann@example.com"}, {"password", demo::password}}))["kind"],
              "session");
    Json week = resolved(d->call("account_get_usage", {{"days", 7}}));
    ASSERT_TRUE(week.is_object()) << week;
    EXPECT_EQ(week["range_days"], 7);
    ASSERT_EQ(week["daily"].size(), 7u);
    // The window includes today: seven days ending on the 15th start on the 9th.
    EXPECT_EQ(week["daily"][0]["date"], "2027-01-09");
    EXPECT_EQ(week["daily"][6]["date"], "2027-01-15");
    EXPECT_EQ(week["total_requests"], sum(week["daily"], "requests"));
    EXPECT_EQ(week["total_tokens"], sum(week["daily"], "tokens"));
    EXPECT_EQ(week["total_tokens"], week["input_tokens"].get<std::int64_t>() + week["output_tokens"].get<std::int64_t>());
    EXPECT_EQ(week["total_requests"], sum(week["models"], "requests"));
    EXPECT_GT(week["total_requests"].get<std::int64_t>(), 10);
    // The weekend is quieter than the working days around it.
    EXPECT_LT(week["daily"][0]["requests"].get<std::int64_t>() + week["daily"][1]["requests"].get<std::int64_t>(),
              week["daily"][2]["requests"].get<std::int64_t>() + week["daily"][3]["requests"].get<std::int64_t>() +
                  week["daily"][4]["requests"].get<std::int64_t>());
    // The clock stands still, so a repeated request must give identical figures; values drawn anew
    // for each request would fail here.
    EXPECT_EQ(resolved(d->call("account_get_usage", {{"days", 7}})), week) << "the same figures again";
    // The figures name models that the box also lists.
    Json offered = resolved(d->call("chat_list_models"));
    std::set<std::string> ids;
    // The model list may come as a bare array or wrapped in an object under "data"; both are read.
    for (const auto& m : offered.is_object() ? offered["data"] : offered) ids.insert(m["id"].get<std::string>());
    ASSERT_FALSE(week["models"].empty());
    for (const auto& m : week["models"]) EXPECT_TRUE(ids.contains(m["model"].get<std::string>())) << m << offered;
    // Without an argument the window is 30 days.
    EXPECT_EQ(resolved(d->call("account_get_usage"))["daily"].size(), 30u);
    EXPECT_EQ(resolved(d->call("account_get_usage", {{"days", 90}}))["range_days"], 90);
    EXPECT_EQ(rejected(d->call("account_get_usage", {{"days", 0}})),
              (Json{{"code", "bad_request"}, {"message", "Choose a window of 1 to 365 days."}}));

    Json board = resolved(d->call("account_get_leaderboard", {{"days", 30}}));
    ASSERT_TRUE(board.is_object()) << board;
    EXPECT_GE(board["top_users"].size(), 5u);
    // Counted rather than just found, so a board that marks nobody, or marks two rows, fails as
    // well.
    int mine = 0;
    for (std::size_t i = 0; i < board["top_users"].size(); ++i) {
        const Json& row = board["top_users"][i];
        if (row["is_you"] == true) {
            ++mine;
            EXPECT_EQ(row["email"], "ann@example.com");
        }
        if (i > 0) {
            // Neighbours may be equal, so ties are allowed while the order must never rise.
            EXPECT_LE(row["total_tokens"], board["top_users"][i - 1]["total_tokens"]);
        }
    }
    EXPECT_EQ(mine, 1);

    d->finish();
    // A new app on the same data directory is not signed in, so the session of the finished one
    // did not carry over.
    EXPECT_EQ(rejected(app()->call("account_get_usage")), (Json{{"code", "unauthorized"}, {"message", "Authentication required"}}));
}

// Follows one key through its life: the creation reply is the only place its full text appears,
// later lists show it without that text, and a revoked key stays listed as inactive.
TEST_F(DemoConsole, ApiKeysAreListedCreatedOnceAndRevoked) {
    auto d = app();
    d->call("auth_password_login", {{"email", "otto@example.com"}, {"password", demo::password}});
    Json keys = resolved(d->call("account_list_api_keys"));
    ASSERT_EQ(keys.size(), 3u) << keys;
    EXPECT_EQ(keys[0]["name"], "CI pipeline");
    EXPECT_TRUE(keys[0]["expires_at"].is_string());
    EXPECT_EQ(keys[2]["is_active"], false);

    Json created = resolved(d->call("account_create_api_key", {{"name", "Nightly report"}, {"expiresAt", "2027-04-15T08:00:00.000Z"}}));
    ASSERT_TRUE(created.is_object()) << created;
    const std::string key = created["full_api_key"];
    EXPECT_TRUE(key.starts_with(created["prefix"].get<std::string>())) << created;
    // The expiry is sent with milliseconds and comes back in whole seconds, so the box normalises
    // it instead of echoing the text.
    EXPECT_EQ(created["expires_at"], "2027-04-15T08:00:00Z");
    keys = resolved(d->call("account_list_api_keys"));
    ASSERT_EQ(keys.size(), 4u);
    // The newest key comes first, which the index 0 lookups further down rely on.
    EXPECT_EQ(keys[0]["id"], created["id"]);
    EXPECT_FALSE(keys[0].contains("full_api_key"));
    EXPECT_EQ(console().find(key), std::string::npos) << "the whole key is never printed";

    // The length rows sit one step outside the accepted range of 3 to 64 characters, at 2 and 65,
    // and two blanks count as no name. The dates are judged against the fixed clock in January
    // 2027: the start of 2026 is past, and 2031 is almost four years ahead.
    struct Bad {
        Json args;
        const char* code;
        const char* message;
    } bad[] = {
        {{{"name", "  "}}, "invalid_name", "Name is required."},
        {{{"name", "ab"}}, "name_too_short", "Name must be at least 3 characters."},
        {{{"name", std::string(65, 'x')}}, "name_too_long", "Name must be at most 64 characters."},
        {{{"name", "Old"}, {"expiresAt", "next week"}}, "invalid_expires_at", "That expiry date is not valid."},
        {{{"name", "Old"}, {"expiresAt", "2026-01-01T00:00:00Z"}}, "expires_at_in_past", "The expiry must be in the future."},
        {{{"name", "Old"}, {"expiresAt", "2031-01-01T00:00:00Z"}}, "expires_at_too_far", "That expiry is too far in the future."},
    };
    // The box's words are not quoted (a creation's reply may hold the key): its refusal comes by its code.
    for (const auto& b : bad) {
        EXPECT_EQ(rejected(d->call("account_create_api_key", b.args)), (Json{{"code", b.code}, {"message", "HTTP 400"}}))
            << b.args;
    }

    // Success here is a null result, which resolved() keeps apart from a reply without a result.
    EXPECT_EQ(resolved(d->call("account_revoke_api_key", {{"keyId", created["id"]}})), nullptr);
    EXPECT_EQ(resolved(d->call("account_list_api_keys"))[0]["is_active"], false);
    // Revoking is not repeatable: the second attempt is an error, and unlike a refused creation it
    // does carry the box's own words.
    EXPECT_EQ(rejected(d->call("account_revoke_api_key", {{"keyId", created["id"]}})),
              (Json{{"code", "upstream_error"}, {"message", "API key is already revoked."}}));
    EXPECT_EQ(rejected(d->call("account_revoke_api_key", {{"keyId", "key_nope"}})),
              (Json{{"code", "not_found"}, {"message", "API key not found."}}));
    // Each account has keys of its own.
    d->call("auth_password_login", {{"email", "ann@example.com"}, {"password", demo::password}});
    // The first account now lists four keys, so three here shows that the new one did not leak
    // into this account.
    EXPECT_EQ(resolved(d->call("account_list_api_keys")).size(), 3u);
}

TEST_F(DemoConsole, TheFiftyFirstKeyIsRefusedByItsCode) {
    auto d = app();
    d->call("auth_password_login", {{"email", "otto@example.com"}, {"password", demo::password}});
    // Starts from the listed count, so the loop does not depend on how many keys the demo account
    // begins with. With three it creates 47. One of those three is inactive, so revoked keys count
    // towards the fifty as well.
    for (std::size_t n = resolved(d->call("account_list_api_keys")).size(); n < 50; ++n)
        ASSERT_TRUE(d->call("account_create_api_key", {{"name", "Key " + std::to_string(n)}}).contains("resolve")) << n;
    EXPECT_EQ(rejected(d->call("account_create_api_key", {{"name", "One more"}})),
              (Json{{"code", "api_key_limit_reached"}, {"message", "HTTP 409"}}));
}

// Walks the set-up through its states: not required, pending, locked after wrong codes, started
// again, and enabled. The codes are computed from the secret and the frozen clock, so the app and
// the box mean the same moment.
TEST_F(DemoConsole, TwoFactorSetUpWithThePrintedSecret) {
    auto d = app();
    d->call("auth_password_login", {{"email", "ann@example.com"}, {"password", demo::password}});
    EXPECT_EQ(rejected(d->call("totp_enroll"))["code"], "forbidden") << "not required: the gate skips the step";

    d->call("auth_password_login", {{"email", "rosa@example.com"}, {"password", demo::password}});
    EXPECT_EQ(resolved(d->call("account_get_me"))["totp_enabled"], false);
    Json enrolment = resolved(d->call("totp_enroll"));
    ASSERT_TRUE(enrolment.is_object()) << enrolment;
    std::string secret = enrolment["secret"];
    EXPECT_EQ(secret.size(), 32u);
    // The label is percent-encoded: the blank becomes %20, the colon between issuer and account
    // %3A, and the at sign %40.
    EXPECT_TRUE(enrolment["otpauth_uri"].get<std::string>().starts_with("otpauth://totp/Orvik%20Demo%3Arosa%40example.com?secret=" + secret));
    // In contrast to an API key, this secret is meant to appear on the console, where a newcomer
    // can copy it.
    EXPECT_NE(console().find(secret), std::string::npos) << "the secret is printed";

    EXPECT_EQ(rejected(d->call("totp_confirm", {{"code", "000000"}})),
              (Json{{"code", "invalid_code"}, {"message", "HTTP 400"}}));
    // The fifth wrong code ends the enrolment: even the right code then finds none, until the
    // set-up starts again with a new secret.
    for (int i = 2; i <= 4; ++i) EXPECT_EQ(rejected(d->call("totp_confirm", {{"code", "000000"}}))["code"], "invalid_code");
    EXPECT_EQ(rejected(d->call("totp_confirm", {{"code", "000000"}})), (Json{{"code", "too_many_attempts"}, {"message", "HTTP 429"}}));
    // This code would have been right, so the refusal shows that the enrolment itself is gone, not
    // merely that the code was wrong.
    EXPECT_EQ(rejected(d->call("totp_confirm", {{"code", totp_code(secret, clock)}}))["code"], "no_pending_enrollment");
    const std::string first_secret = secret;
    enrolment = resolved(d->call("totp_enroll"));
    secret = enrolment["secret"].get<std::string>();
    // A reused secret would let codes from the abandoned set-up confirm the new one.
    EXPECT_NE(secret, first_secret);
    Json done = resolved(d->call("totp_confirm", {{"code", totp_code(secret, clock)}}));
    ASSERT_EQ(done["recovery_codes"].size(), 8u) << done;
    EXPECT_EQ(resolved(d->call("account_get_me"))["totp_enabled"], true);
    EXPECT_EQ(rejected(d->call("totp_enroll")), (Json{{"code", "totp_already_enabled"}, {"message", "HTTP 409"}}));
    // Confirming used up the pending enrolment, so a second confirmation finds nothing even with a
    // valid code.
    EXPECT_EQ(rejected(d->call("totp_confirm", {{"code", totp_code(secret, clock)}})),
              (Json{{"code", "no_pending_enrollment"}, {"message", "HTTP 400"}}));

    // From now on Rosa signs in with a code, or once with a recovery code.
    Json next = resolved(d->call("auth_password_login", {{"email", "rosa@example.com"}, {"password", demo::password}}));
    // The password alone no longer gives a session. It gives a short-lived step whose token has to
    // be sent along with the second factor.
    ASSERT_EQ(next["kind"], "mfa_required") << next;
    // Takes a code from the middle of the list, so the codes need not be used in order.
    Json in = d->call("auth_totp_verify", {{"preAuthToken", next["pre_auth_token"]}, {"recoveryCode", done["recovery_codes"][3]}});
    EXPECT_EQ(resolved(in)["user"]["email"], "rosa@example.com") << in;
}

TEST_F(DemoConsole, ThePlaygroundStreamsAnAnswer) {
    auto d = app();
    d->call("auth_password_login", {{"email", "ann@example.com"}, {"password", demo::password}});
    // The body the playground page builds.
    Json body = {{"model", "dizadado/orvik-small"},
                 {"messages", Json::array({Json{{"role", "system"}, {"content", "Be brief."}},
                                           Json{{"role", "user"}, {"content", "What can the box do?"}}})},
                 {"temperature", 0.7},
                 {"chat_template_kwargs", {{"enable_thinking", true}}}};
    int id = d->send_with_channel("playground_stream_start", {{"body", body}});
    // The start command resolves with a string at once; the answer itself arrives as events on the
    // channel.
    ASSERT_TRUE(resolved(d->wait(id)).is_string());
    std::vector<Json> events;
    // Polls at most 400 times with 25 ms between, about ten seconds, and stops as soon as the last
    // event is "done".
    for (int i = 0; i < 400 && (events.empty() || events.back()["type"] != "done"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        // The event list is fetched whole each time, so the previous copy is dropped to avoid
        // counting events twice.
        events.clear();
        for (const auto& e : d->events(id)) events.push_back(Json::parse(e));
    }
    ASSERT_FALSE(events.empty());
    // Checked again because the loop also ends when its attempts run out.
    EXPECT_EQ(events.back(), (Json{{"type", "done"}}));
    std::string answer;
    for (const auto& e : events)
        if (e["type"] == "stream") answer += e["content"].get<std::string>();
    // Only a minimum length is required, so the demo's wording can change.
    EXPECT_GT(answer.size(), 20u) << answer;
}

// The console's code samples work against the demo box: its completions endpoint takes the API
// keys it issued, as a box does, and only while they are live.
TEST_F(DemoConsole, TheCompletionsEndpointTakesTheKeysItIssued) {
    auto d = app();
    d->call("auth_password_login", {{"email", "ann@example.com"}, {"password", demo::password}});
    Json created = resolved(d->call("account_create_api_key", {{"name", "Samples"}, {"expiresAt", "2027-02-15T08:00:00.000Z"}}));
    ASSERT_TRUE(created.is_object()) << created;
    // A second key, revoked before its first use, so that the refusals below include one that was
    // once valid.
    Json other = resolved(d->call("account_create_api_key", {{"name", "Revoked soon"}}));
    ASSERT_TRUE(other.is_object()) << other;
    EXPECT_EQ(resolved(d->call("account_revoke_api_key", {{"keyId", other["id"]}})), nullptr);

    // The dashboard's quick start, as curl sends it.
    auto ask = [&](const std::string& key) {
        // Goes straight to the server over HTTP, without the app, as a program holding only the
        // key would.
        return double_test::perform({.method = "POST",
                                     .url = server.base_url() + "/v1/chat/completions",
                                     .headers = {"Authorization: Bearer " + key, "Content-Type: application/json"},
                                     .body = R"({"model":"dizadado/orvik-swift","messages":[{"role":"user","content":"Hello"}]})"});
    };
    auto answered = ask(created["full_api_key"]);
    ASSERT_EQ(answered.status, 200) << answered.body;
    Json reply = Json::parse(answered.body);
    EXPECT_EQ(reply["object"], "chat.completion");
    EXPECT_FALSE(reply["choices"][0]["message"]["content"].get<std::string>().empty()) << reply;
    // Its use shows on the keys page.
    Json keys = resolved(d->call("account_list_api_keys"));
    // Lists are newest first, so this key stands second, behind the one created after it and then
    // revoked.
    ASSERT_EQ(keys[1]["id"], created["id"]) << keys;
    // The use is stamped with the box's own clock, which has not moved since the start of the
    // test.
    EXPECT_EQ(keys[1]["last_used_at"], "2027-01-15T08:00:00Z");

    // Besides a revoked key, these are texts that only resemble one. The prefix is shown in key
    // lists, so it must not work in place of the whole key.
    struct Refused {
        const char* what;
        std::string key;
    } refused[] = {
        {"revoked", other["full_api_key"]},
        {"unknown", "sk-orvik-" + std::string(40, '0')},
        {"the prefix alone", created["prefix"]},
        {"not a key", "nothing"},
    };
    for (const auto& r : refused) EXPECT_EQ(ask(r.key).status, 401) << r.what;
    // The other endpoints still want a signed-in session.
    auto threads = double_test::perform({.url = server.base_url() + "/v1/chat/threads",
                                         .headers = {"Authorization: Bearer " + created["full_api_key"].get<std::string>()}});
    // This key was accepted for completions a moment ago, so the refusal concerns the endpoint and
    // not the key.
    EXPECT_EQ(threads.status, 401);
    // Past its expiry the key is refused too.
    clock += 32 * 86400;
    // The clock moved on by 32 days, from 15 January to 16 February, one day past the expiry on 15
    // February. The same key got status 200 above, so only time has changed.
    EXPECT_EQ(ask(created["full_api_key"]).status, 401);
}

// The playground's Anthropic sample works against the demo box: its messages endpoint takes a
// key in "x-api-key" and answers one message, or its events when streamed.
TEST_F(DemoConsole, TheMessagesEndpointAnswersTheAnthropicSample) {
    auto d = app();
    d->call("auth_password_login", {{"email", "ann@example.com"}, {"password", demo::password}});
    Json created = resolved(d->call("account_create_api_key", {{"name", "Samples"}}));
    ASSERT_TRUE(created.is_object()) << created;
    const std::string key = created["full_api_key"];
    // The caller passes the whole authentication header, so the same request can be sent with a
    // key in either header form, or with none.
    auto ask = [&](const std::string& header, bool stream) {
        Json body = {{"model", "dizadado/orvik-swift"},
                     {"max_tokens", 1024},
                     {"system", "Be brief."},
                     {"messages", Json::array({Json{{"role", "user"}, {"content", "Hello"}}})}};
        // The field is left out, not set to false, when a whole message is wanted, so that the
        // default is tested too.
        if (stream) body["stream"] = true;
        return double_test::perform({.method = "POST",
                                     .url = server.base_url() + "/v1/messages",
                                     .headers = {header, "anthropic-version: 2023-06-01", "Content-Type: application/json"},
                                     .body = body.dump()});
    };
    auto whole = ask("x-api-key: " + key, false);
    ASSERT_EQ(whole.status, 200) << whole.body;
    Json message = Json::parse(whole.body);
    EXPECT_EQ(message["type"], "message");
    EXPECT_EQ(message["role"], "assistant");
    EXPECT_EQ(message["model"], "dizadado/orvik-swift");
    EXPECT_EQ(message["stop_reason"], "end_turn");
    ASSERT_EQ(message["content"][0]["type"], "text") << message;
    // Kept for comparison with the streamed answer further down.
    const std::string text = message["content"][0]["text"];
    EXPECT_FALSE(text.empty());

    // Streamed: the events in the order the SDK reads them, the text deltas making up the same answer.
    auto streamed = ask("Authorization: Bearer " + key, true);
    // This request sent the key as a bearer token, so the endpoint accepts that form besides
    // "x-api-key".
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    std::vector<std::string> events;
    std::string joined;
    std::istringstream lines(streamed.body);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("event: ")) {
            std::string name = line.substr(7);
            // Repeated neighbours are recorded once. An answer arrives in many content_block_delta
            // events, and their number depends on its length, while the order of the kinds is
            // fixed.
            if (events.empty() || events.back() != name) events.push_back(name);
        }
        if (!line.starts_with("data: ")) continue;
        // The data prefix is six characters long, blank included, and the rest of the line is one
        // complete JSON document.
        Json data = Json::parse(line.substr(6));
        if (data["type"] == "content_block_delta") joined += data["delta"]["text"].get<std::string>();
    }
    EXPECT_EQ(events, (std::vector<std::string>{"message_start", "content_block_start", "ping", "content_block_delta",
                                                "content_block_stop", "message_delta", "message_stop"}));
    // Both requests ask the same question, so this holds only while the demo's answers do not vary
    // and streaming loses no text.
    EXPECT_EQ(joined, text);

    // Without a live key: the SDK's error form.
    for (const std::string header : {"x-api-key: sk-orvik-" + std::string(40, '0'), std::string("anthropic-beta: none")}) {
        // One header carries a well-formed key that was never issued; the other carries no key at
        // all. Both must give 401 and the same error type.
        auto refused = ask(header, false);
        EXPECT_EQ(refused.status, 401) << header;
        EXPECT_EQ(Json::parse(refused.body)["error"]["type"], "authentication_error") << refused.body;
    }
}

// The account commands end to end: orvik-dispatch, signed in, against the box double; answers
// compared byte for byte.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "chat_fixture.hpp"

using namespace std::chrono_literals;
using namespace chat_test;
using auth_test::error_json;

namespace {

using AccountScenario = ChatScenario;

// Compared as text, so the order of the members counts as well as their values.
std::string answer(const Json& line) { return resolved(line).dump(); }

// Every file under a folder, read whole, joined.
std::string all_files(const std::filesystem::path& dir) {
    std::string out;
    // The iteration order is unspecified, so the joined text is good for searching but not for
    // comparing.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out += read_text(e.path());
    return out;
}

// Holds more than the view keeps: `role` inside the data and `meta` beside it must both be gone
// from the answer. The negative rate limit shows that the number is read as signed.
const char* kMe =
    R"({"data":{"id":"u1","email":"a@b.c","name":"Ada","is_active":true,"is_verified":false,"is_platform_admin":false,)"
    R"("is_orvik_admin":true,"custom_rate_limit_per_minute":-5,"created_at":"2026-01-02T03:04:05Z",)"
    R"("last_login":"2026-03-04T05:06:07Z","totp_enabled":true,"password_set_at":"2026-02-03T00:00:00Z",)"
    R"("must_set_password":true,"role":"admin"},"meta":{"v":1}})";

}  // namespace

// Covers a full reply, one with fields left out, and one with explicit nulls. Missing and null
// must give the same answer for the fields that may be null.
TEST_F(AccountScenario, TheProfileIsTheExactMeView) {
    // The replies are handed out in order, one for each request, so the three calls below must
    // stay in this order.
    box.on_sequence("GET", "/v1/me",
                    {Reply::json(200, kMe),
                     // the box's own order and the optional fields left out
                     Reply::json(200, R"({"data":{"created_at":"c","is_orvik_admin":false,"is_platform_admin":true,)"
                                      R"("is_verified":true,"is_active":false,"email":"e","id":"i"}})"),
                     Reply::json(200, R"({"data":{"id":"i","email":"e","name":null,"is_active":true,"is_verified":true,)"
                                      R"("is_platform_admin":false,"is_orvik_admin":false,"custom_rate_limit_per_minute":null,)"
                                      R"("created_at":"c","last_login":null,"password_set_at":null}})")});
    auto d = signed_in();
    EXPECT_EQ(answer(d->call("account_get_me")),
              R"({"id":"u1","email":"a@b.c","name":"Ada","is_active":true,"is_verified":false,"is_platform_admin":false,)"
              R"("is_orvik_admin":true,"custom_rate_limit_per_minute":-5,"created_at":"2026-01-02T03:04:05Z",)"
              R"("last_login":"2026-03-04T05:06:07Z","totp_enabled":true,"password_set_at":"2026-02-03T00:00:00Z",)"
              R"("must_set_password":true})");
    // Of the fields left out, name, the rate limit, last_login and password_set_at become null,
    // while totp_enabled and must_set_password become false. The members come in the view's order
    // although the box sent created_at first.
    const std::string bare =
        R"({"id":"i","email":"e","name":null,"is_active":false,"is_verified":true,"is_platform_admin":true,)"
        R"("is_orvik_admin":false,"custom_rate_limit_per_minute":null,"created_at":"c","last_login":null,)"
        R"("totp_enabled":false,"password_set_at":null,"must_set_password":false})";
    EXPECT_EQ(answer(d->call("account_get_me")), bare);
    EXPECT_EQ(answer(d->call("account_get_me")),
              R"({"id":"i","email":"e","name":null,"is_active":true,"is_verified":true,"is_platform_admin":false,)"
              R"("is_orvik_admin":false,"custom_rate_limit_per_minute":null,"created_at":"c","last_login":null,)"
              R"("totp_enabled":false,"password_set_at":null,"must_set_password":false})");
    // Three calls, three requests: the profile is fetched afresh each time, and signing in leaves
    // nothing in the record.
    auto reqs = box.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/v1/me");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer A1");
    EXPECT_EQ(reqs[0].body, "");
}

// An absent `days` and a null one both leave the query out, but 0 is a value and is sent as
// days=0. The largest value accepted is 4294967295, which is 2^32 - 1.
TEST_F(AccountScenario, UsageAndLeaderboardSendDaysOnlyWhenGiven) {
    // Carries two unknown members, `x` in a day and `extra` beside it, which the answer must drop,
    // and no `models`, which the answer must give as an empty list.
    box.on("GET", "/v1/me/usage",
           Reply::json(200, R"({"data":{"range_days":7,"total_requests":3,"total_tokens":30,"input_tokens":10,)"
                            R"("output_tokens":20,"daily":[{"date":"2026-03-01","requests":3,"input_tokens":10,)"
                            R"("output_tokens":20,"tokens":30,"x":1}],"extra":true}})"));
    // The first user comes without input_tokens and output_tokens, the second with both.
    box.on("GET", "/v1/me/leaderboard",
           Reply::json(200, R"({"data":{"range_days":30,"top_users":[{"user_id":"u2","email":"b@c.d","request_count":9,)"
                            R"("total_tokens":99,"is_you":false},{"user_id":"u1","email":"a@b.c","request_count":1,)"
                            R"("input_tokens":4,"output_tokens":5,"total_tokens":9,"is_you":true}]}})"));
    auto d = signed_in();
    struct Case {
        Json args;
        const char* target;
    } cases[] = {
        {Json::object(), "/v1/me/usage"},
        {{{"days", nullptr}}, "/v1/me/usage"},
        {{{"days", 0}}, "/v1/me/usage?days=0"},
        {{{"days", 30}}, "/v1/me/usage?days=30"},
        {{{"days", 4294967295u}}, "/v1/me/usage?days=4294967295"},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so that the count of one and the first request belong to this
        // call alone.
        box.clear_requests();
        Json line = d->call("account_get_usage", c.args);
        EXPECT_EQ(answer(line),
                  R"({"range_days":7,"total_requests":3,"total_tokens":30,"input_tokens":10,"output_tokens":20,)"
                  R"("daily":[{"date":"2026-03-01","requests":3,"input_tokens":10,"output_tokens":20,"tokens":30}],)"
                  R"("models":[]})")
            << c.args;
        ASSERT_EQ(box.request_count(), 1u) << c.args;
        EXPECT_EQ(box.requests()[0].target, c.target);
    }
    box.clear_requests();
    // The missing token counts are filled with 0 while total_tokens stays 99: the total is passed
    // on from the box and not added up from its parts.
    EXPECT_EQ(answer(d->call("account_get_leaderboard", {{"days", 30}})),
              R"({"range_days":30,"top_users":[{"user_id":"u2","email":"b@c.d","request_count":9,"input_tokens":0,)"
              R"("output_tokens":0,"total_tokens":99,"is_you":false},{"user_id":"u1","email":"a@b.c","request_count":1,)"
              R"("input_tokens":4,"output_tokens":5,"total_tokens":9,"is_you":true}]})");
    // The first 16 characters are exactly {"range_days":30, enough to show that the call without
    // arguments was answered too.
    EXPECT_EQ(answer(d->call("account_get_leaderboard")).substr(0, 16), R"({"range_days":30)");
    auto reqs = box.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/v1/me/leaderboard?days=30");
    EXPECT_EQ(reqs[1].target, "/v1/me/leaderboard");

    // A window that is not an unsigned 32-bit integer is refused before any request.
    box.clear_requests();
    // One value for each way to miss the range or the type: negative, fractional, a number in a
    // string, 4294967296 as the first value past 32 bits, and a boolean.
    for (const Json& days : {Json(-3), Json(1.5), Json("7"), Json(4294967296u), Json(true)}) {
        for (const char* cmd : {"account_get_usage", "account_get_leaderboard"}) {
            Json line = d->call(cmd, {{"days", days}});
            // Refused arguments are reported as a bare string, whereas failures from the box are
            // objects with a code and a message; this tells the two apart.
            ASSERT_TRUE(rejected(line).is_string()) << cmd << " " << days << ": " << line;
            EXPECT_TRUE(rejected(line).get<std::string>().starts_with(std::string("invalid args `days` for command `") + cmd))
                << line;
        }
    }
    // Counts over all ten refused calls, since the record was emptied before the loop.
    EXPECT_EQ(box.request_count(), 0u);
}

// Every reply has status 200, so the failure comes from reading the body alone. Integers are read
// strictly: 12.5 is refused, so is 1e3 although it equals 1000, and so is 9223372036854775808, one
// more than a signed 64-bit integer holds. A null is refused where a field may be missing but not
// null, as with totp_enabled and models. The two-factor replies have no `data` around them, so a
// wrapped one is missing its `secret`.
TEST_F(AccountScenario, UnreadableRepliesAreUpstreamErrors) {
    struct Case {
        const char* cmd;
        const char* path;
        std::string body;
        const char* message;  // the whole text, or nullptr for the prefix alone
    } cases[] = {
        {"account_get_me", "/v1/me", R"({"id":"u1","email":"a@b.c"})", "Failed to parse response: missing field `data`"},
        {"account_get_me", "/v1/me",
         R"({"data":{"id":"u","email":"e","is_active":true,"is_verified":true,"is_platform_admin":false,)"
         R"("is_orvik_admin":false,"created_at":"c","custom_rate_limit_per_minute":12.5}})",
         nullptr},
        {"account_get_me", "/v1/me",
         R"({"data":{"id":"u","email":"e","is_active":true,"is_verified":true,"is_platform_admin":false,)"
         R"("is_orvik_admin":false,"created_at":"c","totp_enabled":null}})",
         "Failed to parse response: invalid type: null, expected a boolean"},
        {"account_get_me", "/v1/me", R"({"data":{},"data":{}})", "Failed to parse response: duplicate field `data`"},
        {"account_get_me", "/v1/me", R"({"data":null})", nullptr},
        {"account_get_me", "/v1/me", R"([{"id":"u"}])", nullptr},
        {"account_get_usage", "/v1/me/usage",
         R"({"data":{"range_days":7,"total_requests":0,"total_tokens":0,"input_tokens":0,"output_tokens":0,"daily":[],"models":null}})",
         "Failed to parse response: invalid type: null, expected a sequence"},
        {"account_get_usage", "/v1/me/usage",
         R"({"data":{"range_days":7,"total_requests":1e3,"total_tokens":0,"input_tokens":0,"output_tokens":0,"daily":[]}})",
         nullptr},
        {"account_get_usage", "/v1/me/usage",
         R"({"data":{"range_days":7,"total_requests":9223372036854775808,"total_tokens":0,"input_tokens":0,"output_tokens":0,"daily":[]}})",
         nullptr},
        {"account_get_leaderboard", "/v1/me/leaderboard",
         R"({"data":{"range_days":7,"top_users":[{"user_id":"u","email":"e","request_count":1,"input_tokens":null,"total_tokens":1,"is_you":true}]}})",
         nullptr},
        {"account_list_api_keys", "/v1/me/api-keys",
         R"({"data":[{"id":"k","user_id":"u","name":"n","prefix":"p","is_active":"true","created_at":"c"}]})",
         "Failed to parse response: invalid type: string \"true\", expected a boolean"},
        {"account_list_api_keys", "/v1/me/api-keys", R"({"data":[{"id":"k","user_id":"u","name":"n","is_active":true,"created_at":"c"}]})",
         "Failed to parse response: missing field `prefix`"},
        {"account_list_api_keys", "/v1/me/api-keys", R"({"data":[]} x)", nullptr},
        {"account_list_api_keys", "/v1/me/api-keys", "", nullptr},
        {"totp_enroll", "/v1/me/totp/enroll", R"({"data":{"secret":"S","otpauth_uri":"U"}})",
         "Failed to parse response: missing field `secret`"},
        {"totp_enroll", "/v1/me/totp/enroll", "", "Failed to parse response: the reply is not valid JSON"},
        {"totp_confirm", "/v1/me/totp/confirm", R"({"recovery_codes":null})",
         "Failed to parse response: invalid type: null, expected a sequence"},
    };
    auto d = signed_in();
    for (const auto& c : cases) {
        // Of the commands in the table only the two-factor ones post; a new case for another
        // posting command would need this line extended.
        std::string method = std::string(c.cmd).starts_with("totp") ? "POST" : "GET";
        // Registering the same method and path again replaces the earlier reply, which lets many
        // cases share one signed-in session.
        box.on(method, c.path, Reply::json(200, c.body));
        // The confirmation needs its code, or the call would not get as far as reading the reply.
        Json args = std::string(c.cmd) == "totp_confirm" ? Json{{"code", "123456"}} : Json::object();
        Json line = d->call(c.cmd, args);
        Json err = rejected(line);
        // Stops here if the rejection is a string, because the lookups by name below need an
        // object.
        ASSERT_TRUE(err.is_object()) << c.body << ": " << line;
        EXPECT_EQ(err["code"], "upstream_error") << c.body;
        // Cases without a message fix only the prefix, which leaves the reader's wording after it
        // free to change.
        if (c.message)
            EXPECT_EQ(err["message"], c.message) << c.body;
        else
            EXPECT_TRUE(err["message"].get<std::string>().starts_with("Failed to parse response: ")) << err;
    }
}

// A reply that carries a secret (a whole API key, a two-factor seed, recovery codes) may carry it
// in an error body too: those commands never quote the body, nor describe it; a known refusal of
// the account service that a JSON body names is passed on as the error's code.
TEST_F(AccountScenario, ErrorBodiesOfSecretRepliesAreNeverQuoted) {
    // Every body that holds the key holds it whole, and the search below looks for its second half
    // only, so a quote that cuts off the start is caught too.
    const std::string key = "sk-ef56-0123456789abcdef";
    // The message is "HTTP" and the status in every case; only the code varies. Without a known
    // refusal it follows the status: 400 gives bad_request, 403 forbidden, 429 rate_limited, and
    // 409, 500 and 502 upstream_error. A known refusal takes precedence over the status, even over
    // 429, and is found under error.code, detail.code, code or error_code.
    struct Case {
        const char* cmd;
        const char* path;
        Json args;
        Reply reply;
        Json error;
    } cases[] = {
        {"account_create_api_key", "/v1/me/api-keys", {{"name", "ci"}},
         Reply::json(500, R"({"error":"write failed","key":{"full_api_key":")" + key + R"("}})"),
         error_json("upstream_error", "HTTP 500")},
        {"account_create_api_key", "/v1/me/api-keys", {{"name", "ci"}}, Reply::text(500, "created " + key + " but"),
         error_json("upstream_error", "HTTP 500")},
        {"account_create_api_key", "/v1/me/api-keys", {{"name", "ci"}}, Reply::text(400, key + std::string(5000, ' ')),
         error_json("bad_request", "HTTP 400")},
        {"account_create_api_key", "/v1/me/api-keys", {{"name", "ci"}}, Reply::json(403, "[\"" + key + "\"]"),
         error_json("forbidden", "HTTP 403")},
        {"account_create_api_key", "/v1/me/api-keys", {{"name", "ci"}}, Reply::empty(502), error_json("upstream_error", "HTTP 502")},
        // A code that is not a known refusal is not passed on: it could be the secret itself.
        {"account_create_api_key", "/v1/me/api-keys", {{"name", "ci"}},
         Reply::json(409, R"({"error":{"code":")" + key + R"(","message":"x"}})"), error_json("upstream_error", "HTTP 409")},
        {"account_create_api_key", "/v1/me/api-keys", {{"name", "ci"}},
         Reply::json(409, R"({"error":{"code":"api_key_limit_reached","message":"50 keys, one is )" + key + R"("}})"),
         error_json("api_key_limit_reached", "HTTP 409")},
        {"account_create_api_key", "/v1/me/api-keys", {{"name", "ci"}},
         Reply::json(400, R"({"detail":{"code":"name_too_short"}})"), error_json("name_too_short", "HTTP 400")},
        {"totp_enroll", "/v1/me/totp/enroll", Json::object(), Reply::json(500, "\"otpauth://totp/a?secret=" + key + "\""),
         error_json("upstream_error", "HTTP 500")},
        {"totp_confirm", "/v1/me/totp/confirm", {{"code", "123456"}},
         Reply::json(500, R"({"recovery_codes":[")" + key + R"("]})"), error_json("upstream_error", "HTTP 500")},
        {"totp_confirm", "/v1/me/totp/confirm", {{"code", "123456"}}, Reply::json(400, R"({"code":"no_pending_enrollment"})"),
         error_json("no_pending_enrollment", "HTTP 400")},
        // Too many tries: a 429 is a rate limit, whatever its body says.
        {"totp_confirm", "/v1/me/totp/confirm", {{"code", "123456"}}, Reply::text(429, "Too many wrong codes. " + key),
         error_json("rate_limited", "HTTP 429")},
        {"totp_confirm", "/v1/me/totp/confirm", {{"code", "123456"}},
         Reply::json(429, R"({"error_code":"too_many_attempts"})"), error_json("too_many_attempts", "HTTP 429")},
    };
    auto d = signed_in();
    for (const auto& c : cases) {
        box.on("POST", c.path, c.reply);
        Json r = d->call(c.cmd, c.args);
        EXPECT_EQ(rejected(r), c.error) << c.cmd << " " << c.reply.body;
        // Searches the whole answer line and not just the error, so the key may not turn up in
        // another member either.
        EXPECT_EQ(r.dump().find("0123456789abcdef"), std::string::npos) << r;
    }
    // Other commands still quote the box's words.
    box.on("GET", "/v1/me/api-keys", Reply::text(500, "key store offline"));
    // The same path with another method: listing keys returns no secret, so its error carries the
    // body's text as the message.
    EXPECT_EQ(rejected(d->call("account_list_api_keys")), error_json("upstream_error", "key store offline"));
}

// A plain text body becomes the message, an empty one is replaced by "HTTP" and the status. The
// enrolment differs: its body is not quoted, but the known refusal in it becomes the code.
TEST_F(AccountScenario, BoxStatusesAndFailuresMapToTheirErrors) {
    box.on("GET", "/v1/me", Reply::empty(404));
    box.on("GET", "/v1/me/usage", Reply::text(500, "usage store offline"));
    box.on("GET", "/v1/me/leaderboard", Reply::text(401, "token expired"));
    // Here the refusal is the string value of `error` itself, another place where a known code is
    // recognised.
    box.on("POST", "/v1/me/totp/enroll", Reply::json(409, R"({"error":"totp_already_enabled"})"));
    auto d = signed_in();
    EXPECT_EQ(rejected(d->call("account_get_me")), error_json("not_found", "HTTP 404"));
    EXPECT_EQ(rejected(d->call("account_get_usage")), error_json("upstream_error", "usage store offline"));
    EXPECT_EQ(rejected(d->call("account_get_leaderboard")), error_json("unauthorized", "token expired"));
    EXPECT_EQ(rejected(d->call("totp_enroll")), error_json("totp_already_enabled", "HTTP 409"));
    // A box 401 leaves the session alone.
    EXPECT_EQ(resolved(d->call("auth_current"))["user"]["email"], "a@b.c");

    // With the box gone there is no status to map, so the failure is a network_error with its own
    // prefix. This has to come last, as no later call could be answered.
    box.stop();
    Json down = rejected(d->call("account_list_api_keys"));
    EXPECT_EQ(down["code"], "network_error");
    EXPECT_TRUE(down["message"].get<std::string>().starts_with("Request failed: ")) << down;
}

TEST_F(AccountScenario, WithoutASessionNothingIsSent) {
    // Started directly instead of through signed_in(), so there is no session to send with.
    Dispatch d(env());
    // The arguments are complete and well formed, which leaves the missing session as the only
    // reason to refuse.
    const std::pair<const char*, Json> calls[] = {
        {"account_get_me", Json::object()},
        {"account_get_usage", {{"days", 7}}},
        {"account_get_leaderboard", Json::object()},
        {"account_list_api_keys", Json::object()},
        {"account_create_api_key", {{"name", "ci"}}},
        {"account_revoke_api_key", {{"keyId", "k1"}}},
        {"totp_enroll", Json::object()},
        {"totp_confirm", {{"code", "123456"}}},
    };
    for (const auto& [cmd, args] : calls)
        EXPECT_EQ(rejected(d.call(cmd, args)), error_json("unauthorized", "Authentication required")) << cmd;
    EXPECT_EQ(box.request_count(), 0u);
}

// Follows the keys through listing, creation and revocation. Listing and creation return records
// in the view's own member order; revocation returns null and depends on the status alone.
TEST_F(AccountScenario, ApiKeysAreListedCreatedAndRevoked) {
    // The first key has its members out of order and an unknown `scopes`; the second has a null
    // expires_at and no last_used_at at all, and both of those must come out as null.
    box.on("GET", "/v1/me/api-keys",
           Reply::json(200, R"({"data":[{"last_used_at":"2026-03-01T10:00:00Z","id":"k1","user_id":"u1","name":"laptop",)"
                            R"("prefix":"sk-ab12","is_active":true,"created_at":"2026-02-01T10:00:00Z",)"
                            R"("expires_at":"2027-01-01T00:00:00Z","scopes":["chat"]},{"id":"k2","user_id":"u1","name":"old",)"
                            R"("prefix":"sk-cd34","is_active":false,"created_at":"2026-01-01T10:00:00Z","expires_at":null}]})"));
    // Status 201 must count as success just as 200 does.
    box.on("POST", "/v1/me/api-keys",
           Reply::json(201, R"({"data":{"full_api_key":"sk-ef56-0123456789abcdef","id":"k3","user_id":"u1","name":"ci",)"
                            R"("prefix":"sk-ef56","is_active":true,"created_at":"2026-03-05T09:00:00Z"}})"));
    // A successful revocation is answered with text that is not JSON: the command would fail here
    // if it tried to read the body.
    box.on_prefix("DELETE", "/v1/me/api-keys/", [](const RecordedRequest& r) {
        return r.path() == "/v1/me/api-keys/nope" ? Reply::text(404, "no such key") : Reply::text(200, "not json");
    });
    auto d = signed_in();
    EXPECT_EQ(answer(d->call("account_list_api_keys")),
              R"([{"id":"k1","user_id":"u1","name":"laptop","prefix":"sk-ab12","is_active":true,)"
              R"("created_at":"2026-02-01T10:00:00Z","expires_at":"2027-01-01T00:00:00Z","last_used_at":"2026-03-01T10:00:00Z"},)"
              R"({"id":"k2","user_id":"u1","name":"old","prefix":"sk-cd34","is_active":false,)"
              R"("created_at":"2026-01-01T10:00:00Z","expires_at":null,"last_used_at":null}])");
    // An empty list is a valid answer and stays a list, not null.
    box.on("GET", "/v1/me/api-keys", Reply::json(200, R"({"data":[]})"));
    EXPECT_EQ(answer(d->call("account_list_api_keys")), "[]");

    // The box sends full_api_key first, the answer puts it last, after the members shared with the
    // listed keys. The dates the reply lacks appear as null.
    const std::string created =
        R"({"id":"k3","user_id":"u1","name":"ci","prefix":"sk-ef56","is_active":true,"created_at":"2026-03-05T09:00:00Z",)"
        R"("expires_at":null,"last_used_at":null,"full_api_key":"sk-ef56-0123456789abcdef"})";
    // Blank-padded and empty names are sent on rather than refused, so all three calls get the
    // same key from the box.
    EXPECT_EQ(answer(d->call("account_create_api_key", {{"name", " ci "}})), created);
    EXPECT_EQ(answer(d->call("account_create_api_key", {{"name", "ci"}, {"expiresAt", "2027-01-01T00:00:00Z"}})), created);
    EXPECT_EQ(answer(d->call("account_create_api_key", {{"expiresAt", nullptr}, {"name", ""}})), created);

    box.clear_requests();
    EXPECT_EQ(resolved(d->call("account_revoke_api_key", {{"keyId", "k1"}})), nullptr);
    // A key id is one path segment: the slash, blank, question mark and hash must be
    // percent-encoded, or the id would split the path or start a query or fragment.
    EXPECT_EQ(resolved(d->call("account_revoke_api_key", {{"keyId", "a/b ?#"}})), nullptr);
    EXPECT_EQ(rejected(d->call("account_revoke_api_key", {{"keyId", "nope"}})), error_json("not_found", "no such key"));
    // An empty id would leave the path of the key list itself, and dot segments can be resolved
    // away to a different path, so these three are refused before sending.
    for (const char* id : {"..", ".", ""}) EXPECT_EQ(rejected(d->call("account_revoke_api_key", {{"keyId", id}}))["code"], "bad_request") << id;
    auto reqs = box.requests();
    // Three requests for six calls: k1, the encoded id and nope. The three bad ids never reached
    // the box.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "DELETE");
    EXPECT_EQ(reqs[0].target, "/v1/me/api-keys/k1");
    EXPECT_EQ(reqs[1].target, "/v1/me/api-keys/a%2Fb%20%3F%23");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer A1");
}

// Looks only at what is sent. The reply below lacks the fields of a key, so the calls end in
// errors that are deliberately not looked at.
TEST_F(AccountScenario, CreationBodiesHaveTheirKeysAscending) {
    box.on("POST", "/v1/me/api-keys", Reply::json(200, R"({"data":{}})"));
    auto d = signed_in();
    d->call("account_create_api_key", {{"name", " ci "}});
    d->call("account_create_api_key", {{"name", "ci"}, {"expiresAt", "2027-01-01T00:00:00Z"}});
    // The date is not checked on this side; it goes out as given, and so does the empty name.
    d->call("account_create_api_key", {{"expiresAt", "not a date"}, {"name", ""}});
    d->call("account_create_api_key", {{"name", "ci"}, {"expiresAt", nullptr}});
    auto reqs = box.requests();
    ASSERT_EQ(reqs.size(), 4u);
    // The blanks around the name are kept.
    EXPECT_EQ(reqs[0].body, R"({"name":" ci "})");
    // expires_at comes before name although the call gave the name first.
    EXPECT_EQ(reqs[1].body, R"({"expires_at":"2027-01-01T00:00:00Z","name":"ci"})");
    EXPECT_EQ(reqs[2].body, R"({"expires_at":"not a date","name":""})");
    // A null expiry is left out of the body, just like one that was not given.
    EXPECT_EQ(reqs[3].body, R"({"name":"ci"})");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].target, "/v1/me/api-keys");
    // Made after the requests were copied, so it has no effect on the count above. The missing
    // name is reported as a plain string.
    EXPECT_EQ(rejected(d->call("account_create_api_key", {{"expiresAt", "x"}})),
              Json("command account_create_api_key missing required key name"));
}

// The key may reach the caller in the answer to a successful creation and nowhere else: not in a
// parse error, on standard error, or in the data folder.
TEST_F(AccountScenario, ACreatedKeyAppearsInNoErrorLogOrFile) {
    // The searched word occurs three times in the key, so a shortened quote would most likely
    // still contain it.
    const std::string key = "sk-zz99-SECRETSECRETSECRET";
    auto d = signed_in();
    // Replies that quote the key where a reader would name the faulty value or bytes.
    const std::string faulty[] = {
        R"({"data":")" + key + R"("})",
        R"({"data":{"id":"k","user_id":"u","name":"n","prefix":"p","is_active":")" + key + R"(","created_at":"c","full_api_key":")" + key + R"("}})",
        R"({"data":{"id":"k","user_id":"u","name":"n","prefix":"p","is_active":true,"created_at":"c","full_api_key":")" + key + R"(")",
        R"({"data":{"full_api_key":")" + key + R"(","full_api_key":")" + key + R"("}})",
        R"({"data":{"id":"k","user_id":"u","name":"n","prefix":"p","is_active":true,"created_at":"c","full_api_key":")" + key + R"("}} )" + key,
    };
    // In order: the data is a string instead of an object, a boolean field holds the key, the
    // closing braces are missing, the key field occurs twice, and the key follows the end of the
    // JSON.
    for (const auto& body : faulty) {
        box.on("POST", "/v1/me/api-keys", Reply::json(200, body));
        Json err = rejected(d->call("account_create_api_key", {{"name", "n"}}));
        EXPECT_EQ(err["code"], "upstream_error") << body;
        EXPECT_TRUE(err["message"].get<std::string>().starts_with("Failed to parse response: ")) << err;
        EXPECT_EQ(err.dump().find("SECRET"), std::string::npos) << err;
    }
    box.on("POST", "/v1/me/api-keys",
           Reply::json(200, R"({"data":{"id":"k","user_id":"u","name":"n","prefix":"p","is_active":"yes","created_at":"c","full_api_key":"x"}})"));
    // The value "yes" is replaced by an ellipsis. The same fault in a listed key quotes the value,
    // as UnreadableRepliesAreUpstreamErrors expects with "true"; only the commands with secret
    // replies hide it.
    EXPECT_EQ(rejected(d->call("account_create_api_key", {{"name", "n"}}))["message"],
              "Failed to parse response: invalid type: string \"…\", expected a boolean");

    box.on("POST", "/v1/me/api-keys",
           Reply::json(200, R"({"data":{"id":"k","user_id":"u","name":"n","prefix":"p","is_active":true,"created_at":"c","full_api_key":")" +
                                key + R"("}})"));
    // Proves that the key did pass through the program, without which the searches below would
    // show nothing.
    EXPECT_EQ(resolved(d->call("account_create_api_key", {{"name", "n"}}))["full_api_key"], key);
    // The program has to end before its standard error and files are searched, so that nothing
    // written on the way out is missed.
    EXPECT_EQ(d->finish(), 0);
    EXPECT_EQ(d->stderr_text().find("SECRET"), std::string::npos);
    EXPECT_EQ(all_files(data.path).find("SECRET"), std::string::npos);
}

TEST_F(AccountScenario, TwoFactorEnrolmentAndConfirmation) {
    // These replies come without a `data` member around them. The members are in the reverse of
    // the view's order, and the unknown `qr` must be dropped.
    box.on("POST", "/v1/me/totp/enroll",
           Reply::json(200, R"({"otpauth_uri":"otpauth://totp/Orvik:a%40b.c?secret=JBSWY3DPEHPK3PXP&issuer=Orvik",)"
                            R"("secret":"JBSWY3DPEHPK3PXP","qr":"data:..."})"));
    // One reply for each of the three confirmations below, in this order; the last is the refusal.
    box.on_sequence("POST", "/v1/me/totp/confirm",
                    {Reply::json(200, R"({"recovery_codes":["a1b2-c3d4","e5f6-0718"],"x":1})"),
                     Reply::json(200, R"({"recovery_codes":[]})"), Reply::text(400, "invalid code")});
    auto d = signed_in();
    EXPECT_EQ(answer(d->call("totp_enroll")),
              R"({"secret":"JBSWY3DPEHPK3PXP","otpauth_uri":"otpauth://totp/Orvik:a%40b.c?secret=JBSWY3DPEHPK3PXP&issuer=Orvik"})");
    EXPECT_EQ(answer(d->call("totp_confirm", {{"code", "123456"}})), R"({"recovery_codes":["a1b2-c3d4","e5f6-0718"]})");
    // An empty list of recovery codes is accepted. The blanks in the code are sent as typed, which
    // the request body further down confirms.
    EXPECT_EQ(answer(d->call("totp_confirm", {{"code", " 12 34"}})), R"({"recovery_codes":[]})");
    // A refusal that names no known code keeps its status's code; the body is not quoted.
    EXPECT_EQ(rejected(d->call("totp_confirm", {{"code", "000000"}})), error_json("bad_request", "HTTP 400"));
    auto reqs = box.requests();
    // One enrolment and three confirmations; the refused one is not sent again.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].target, "/v1/me/totp/enroll");
    EXPECT_EQ(reqs[0].body, "");
    // Enrolment posts nothing, so it must not announce a content type either.
    EXPECT_EQ(reqs[0].header_count("Content-Type"), 0u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer A1");
    EXPECT_EQ(reqs[1].target, "/v1/me/totp/confirm");
    EXPECT_EQ(reqs[1].body, R"({"code":"123456"})");
    EXPECT_EQ(reqs[2].body, R"({"code":" 12 34"})");
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
    // A confirmation changes nothing local.
    EXPECT_EQ(resolved(d->call("auth_current"))["user"]["email"], "a@b.c");
    EXPECT_EQ(d->finish(), 0);
    // Covers the seed both as its own member and inside the otpauth URI, since either would bring
    // the same text into the log.
    EXPECT_EQ(d->stderr_text().find("JBSWY3DPEHPK3PXP"), std::string::npos);
    EXPECT_EQ(all_files(data.path).find("JBSWY3DPEHPK3PXP"), std::string::npos);
    // The recovery codes are as secret as the seed: they are shown to the caller once and must
    // leave no copy in the data folder.
    EXPECT_EQ(all_files(data.path).find("a1b2-c3d4"), std::string::npos);
}

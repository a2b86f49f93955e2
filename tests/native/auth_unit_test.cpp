// The sign-in state, session file, env readers and reply records, in process.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "auth/client.hpp"
#include "auth/debug.hpp"
#include "auth/flows.hpp"
#include "auth/mock.hpp"
#include "auth/refresh.hpp"
#include "auth/replies.hpp"
#include "auth/state.hpp"
#include "auth_fixture.hpp"
#include "box_double/box_double.hpp"

using namespace orvik;
using namespace orvik::auth;
using auth_test::TempDir;
using auth_test::read_text;
using auth_test::write_text;
using orvik::testing::BoxDouble;
using orvik::testing::Reply;

namespace {

// Points ORVIK_DATA_DIR at a fresh folder for one test.
struct DataDir {
    // The destructor's body runs before its members are destroyed, so the variable is unset while
    // this folder object still exists. Declare a DataDir before any call that reads or writes
    // session data, as the tests below do.
    TempDir dir;
    // dir is already built when this body runs, so its path is ready. setenv copies the text, and
    // the final 1 replaces a value that is already set.
    DataDir() { ::setenv("ORVIK_DATA_DIR", dir.path.c_str(), 1); }
    ~DataDir() { ::unsetenv("ORVIK_DATA_DIR"); }
    std::filesystem::path file(const std::string& n) const { return dir.file(n); }
};

// The expiry lies in the past and the name is absent. That suits tests that compare or move the
// session around; those that need a token with time left build their own.
const Session kSession{"acc-1", "ref-1", UserInfo{"u1", "a@b.c", std::nullopt}, 1700000000};

}  // namespace

// Each row either names the user it must yield or holds nullopt for a refusal. The object form
// takes keys in any order, ignores unknown ones and lets name be absent or null. The array form is
// positional: exactly four items, and a user array must spell out null for a missing name.
// Repeated keys, negative or fractional expiries (even 5.0), wrong types and trailing text are
// refused.
TEST(SessionFile, ReaderAcceptsBothFormsAndRefusesTheRest) {
    const UserInfo named{"u1", "a@b.c", "Ann"};
    const UserInfo unnamed{"u1", "a@b.c", std::nullopt};
    struct Case {
        const char* text;
        std::optional<UserInfo> user;  // nullopt: no session
    } cases[] = {
        {R"({"access_token":"a","refresh_token":"r","user":{"id":"u1","email":"a@b.c","name":"Ann"},"expires_at_unix":5})",
         named},
        {R"( {"expires_at_unix":5,"extra":[1,{}],"user":{"email":"a@b.c","id":"u1"},"refresh_token":"r","access_token":"a"} )",
         unnamed},
        {"{\"access_token\":\"a\",\"refresh_token\":\"r\",\"user\":{\"id\":\"u1\",\"email\":\"a@b.c\",\"name\":null},"
         "\"expires_at_unix\":5}\r\n\t",
         unnamed},
        {R"(["a","r",["u1","a@b.c","Ann"],5])", named},
        {R"(["a","r",["u1","a@b.c",null],5])", unnamed},
        {R"(["a","r",{"id":"u1","email":"a@b.c"},5])", unnamed},
        {R"(["a","r",["u1","a@b.c",null]])", std::nullopt},
        {R"(["a","r",["u1","a@b.c",null],5,6])", std::nullopt},
        {R"(["a","r",["u1","a@b.c"],5])", std::nullopt},
        {R"({"access_token":"a","access_token":"b","refresh_token":"r","user":{"id":"u1","email":"a@b.c"},"expires_at_unix":5})",
         std::nullopt},
        {R"({"access_token":"a","refresh_token":"r","user":{"id":"u1","email":"a@b.c"},"expires_at_unix":-5})", std::nullopt},
        {R"({"access_token":"a","refresh_token":"r","user":{"id":"u1","email":"a@b.c"},"expires_at_unix":5.0})", std::nullopt},
        {R"({"access_token":"a","refresh_token":"r","user":{"id":"u1","email":"a@b.c"},"expires_at_unix":18446744073709551616})",
         std::nullopt},
        {R"({"access_token":"a","refresh_token":"r","user":{"id":"u1","email":"a@b.c"},"expires_at_unix":5}x)", std::nullopt},
        {R"({"access_token":"a","refresh_token":"r","user":{"id":"u1"},"expires_at_unix":5})", std::nullopt},
        {R"({"access_token":"a","refresh_token":"r","user":{"id":"u1","email":"a@b.c"}})", std::nullopt},
        {R"({"access_token":1,"refresh_token":"r","user":{"id":"u1","email":"a@b.c"},"expires_at_unix":5})", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = parse_session(c.text);
        // ASSERT rather than EXPECT: past this line s and c.user are known to be both set or both
        // empty, so testing s alone is enough before c.user is dereferenced.
        ASSERT_EQ(s.has_value(), c.user.has_value()) << c.text;
        if (s) {
            EXPECT_EQ(s->access_token, "a");
            EXPECT_EQ(s->refresh_token, "r");
            EXPECT_EQ(s->user, *c.user) << c.text;
            EXPECT_EQ(s->expires_at_unix, 5u);
        }
    }
    // 18446744073709551615 is 2^64 - 1, the largest expiry that fits. The table above refuses the
    // number one higher, so the two together pin the upper bound.
    auto max = parse_session(R"(["a","r",["u","e",null],18446744073709551615])");
    ASSERT_TRUE(max);
    EXPECT_EQ(max->expires_at_unix, UINT64_MAX);
}

TEST(SessionFile, SaveWritesExactBytesPrivatelyAndReadsBack) {
    TempDir root;
    // Neither level exists yet, so the save has to create the parent folders as well as the file.
    auto dir = root.path / "not" / "yet";
    ::setenv("ORVIK_DATA_DIR", dir.c_str(), 1);
    Session s = kSession;
    // The quotes in the name make the byte comparison below cover JSON escaping too: they must
    // come out as \" in the file.
    s.user.name = "Ann \"A\"";
    ASSERT_TRUE(save_session(s));
    // The whole text is compared, so key order, the lack of spaces and the lack of a final newline
    // are all part of the file format.
    EXPECT_EQ(read_text(dir / "session.json"),
              R"({"access_token":"acc-1","refresh_token":"ref-1","user":{"id":"u1","email":"a@b.c","name":"Ann \"A\""},"expires_at_unix":1700000000})");
    // Owner read and write, nothing for group or others, since the file holds both tokens in plain
    // text.
    EXPECT_EQ(auth_test::file_mode(dir / "session.json"), 0600u);
    // No temporary file may remain beside the session once the save has succeeded.
    EXPECT_FALSE(std::filesystem::exists(dir / "session.tmp"));
    // A folder given through ORVIK_DATA_DIR is used as it stands. The application's subfolder is
    // added just for the XDG and HOME defaults.
    EXPECT_FALSE(std::filesystem::exists(dir / "viz.uvidaruda.didezev"));
    EXPECT_EQ(load_session(), s);

    // clear_auth empties both slots and removes the file; a second call finds nothing to do.
    AuthData data;
    // Both slots are filled so that a clear_auth that emptied just one of them would be caught.
    data.session = s;
    data.locked_session = s;
    AuthState state(std::move(data));
    clear_auth(state);
    {
        // The inner block ends the guard's life before clear_auth is called on the same state
        // again.
        auto g = lock_auth_state(state);
        EXPECT_FALSE(state.data(g).session);
        EXPECT_FALSE(state.data(g).locked_session);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
    clear_auth(state);
    // Removing a file that is already gone counts as success, which is what lets a sign-out be
    // repeated.
    EXPECT_TRUE(remove_data_file("session.json"));
    ::unsetenv("ORVIK_DATA_DIR");
}

TEST(SessionFile, DataFolderDefaultsToXdgThenHome) {
    TempDir root;
    const char* old_home = std::getenv("HOME");
    // The text is copied at once because a later setenv may invalidate the pointer getenv
    // returned. After this, old_home is used just to tell whether HOME was set.
    std::string saved_home = old_home ? old_home : "";
    ::unsetenv("ORVIK_DATA_DIR");

    ::setenv("XDG_DATA_HOME", (root.path / "xdg").c_str(), 1);
    // ORVIK_DATA_DIR is unset by now, so XDG_DATA_HOME decides the folder.
    auto p = data_file_path("box.json");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, root.path / "xdg" / "viz.uvidaruda.didezev" / "box.json");
    // Asking for a path also creates the folder that will hold the file; the root/xdg folder did
    // not exist before the call.
    EXPECT_TRUE(std::filesystem::is_directory(root.path / "xdg" / "viz.uvidaruda.didezev"));

    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", (root.path / "home").c_str(), 1);
    // With XDG_DATA_HOME unset too, the path falls back to .local/share under HOME.
    p = data_file_path("session.json");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, root.path / "home" / ".local" / "share" / "viz.uvidaruda.didezev" / "session.json");

    // A folder that cannot be made.
    write_text(root.path / "file", "x");
    ::setenv("ORVIK_DATA_DIR", (root.path / "file" / "sub").c_str(), 1);
    // The parent of the wanted folder is now a regular file, so creating the folder must fail and
    // the call returns an error instead of a path.
    p = data_file_path("session.json");
    ASSERT_FALSE(p);
    // rfind with position 0 can match just at the start, so a result of 0 means "begins with". The
    // rest of the message is left unchecked.
    EXPECT_EQ(p.error().rfind("create data dir: ", 0), 0u) << p.error();
    // A failed folder looks the same to a loader as having no session, while a save reports the
    // reason, as the next lines check.
    EXPECT_FALSE(load_session());
    auto saved = save_session(kSession);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().rfind("create data dir: ", 0), 0u);

    ::unsetenv("ORVIK_DATA_DIR");
    if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(SessionFile, StoredSessionStartsLockedInBothForms) {
    DataDir dir;
    ASSERT_TRUE(save_session(kSession));
    // One stored file serves all three rounds, each with a fresh state. The mode is matched
    // exactly, so "MOCK" and the empty string both select the real back end.
    for (const char* mode : {"", "mock", "MOCK"}) {
        ::setenv("ORVIK_AUTH_MODE", mode, 1);
        auto state = create_auth_state();
        auto g = lock_auth_state(*state);
        EXPECT_EQ(state->data(g).mock.has_value(), std::string(mode) == "mock");
        // A session read from disk goes into locked_session and leaves session empty, so a restart
        // does not by itself count as being signed in.
        EXPECT_FALSE(state->data(g).session);
        EXPECT_EQ(state->data(g).locked_session, kSession);
    }
    ::unsetenv("ORVIK_AUTH_MODE");
    // A lone brace is broken JSON. Start-up must then go on with no locked session and must
    // neither delete nor rewrite the file.
    write_text(dir.file("session.json"), "{");
    auto state = create_auth_state();
    auto g = lock_auth_state(*state);
    EXPECT_FALSE(state->data(g).locked_session);
    EXPECT_EQ(read_text(dir.file("session.json")), "{");  // left as it was
}

TEST(SessionFile, SecondsLeft) {
    std::uint64_t now = unix_now_secs();
    // The subtraction is unsigned, so a past expiry has to be clamped to 0; without that, now - 1
    // would give a huge lifetime.
    EXPECT_EQ(seconds_left(now - 1), 0u);
    EXPECT_EQ(seconds_left(now), 0u);
    EXPECT_EQ(seconds_left(0), 0u);
    // seconds_left reads the clock again after now was taken. If a second ticks over in between,
    // 100 becomes 99, hence the range.
    EXPECT_GE(seconds_left(now + 100), 99u);
    EXPECT_LE(seconds_left(now + 100), 100u);
}

TEST(AuthEnv, RefreshSkewAndDebugFlagParsing) {
    struct Skew {
        std::optional<std::string> raw;
        std::uint64_t want;
    } skews[] = {{std::nullopt, 450}, {" 120 ", 120}, {"+120", 120}, {"\t7\n", 7}, {"0", 450}, {"-5", 450},
                 {"12s", 450}, {"", 450}, {"+", 450}, {"++1", 450}, {"1 2", 450},
                 {"99999999999999999999", 450}, {"18446744073709551615", UINT64_MAX},
                 {"18446744073709551616", 450}, {"\u00a0120\u3000", 120}, {"\v\u2003+9\u2029", 9},
                 {"\u200b120", 450}, {"1\u00a02", 450}};
    for (const auto& c : skews) EXPECT_EQ(parse_refresh_skew(c.raw), c.want) << c.raw.value_or("<unset>");

    // After the same kind of trimming, just the empty text, "0", "no" and "false" in lower case
    // mean off, as does an unset variable. Other text turns the flag on, so "FALSE" and even "off"
    // give true. U+0085 trims away to nothing and gives false, while U+200B stays and gives true.
    struct Flag {
        std::optional<std::string> raw;
        bool want;
    } flags[] = {{std::nullopt, false}, {"", false}, {"0", false}, {"no", false}, {"false", false},
                 {" no ", false}, {"FALSE", true}, {"off", true}, {"yes", true}, {"1", true}, {"No", true},
                 {"\u3000false\u00a0", false}, {"\u0085", false}, {"\u200b", true}};
    for (const auto& c : flags) EXPECT_EQ(parse_debug_flag(c.raw), c.want) << c.raw.value_or("<unset>");
}

TEST(AuthReplies, RawVerifyShapesAndInstalling) {
    DataDir dir;
    // The outer braces are left out so that rows can append further keys before closing the
    // object.
    const std::string session_fields =
        R"("access_token":"A","refresh_token":"R","token_type":"Bearer","expires_in":3600,"user":{"id":"u","email":"e@x"})";
    struct Case {
        // A body with a usable pre_auth_token and expires_in is read as a pending second step,
        // even if it also carries a complete session, as the third row shows. An absent
        // must_set_password is allowed, but null is not.
        std::string body;
        const char* want;  // "mfa", "session", "session-msp" (must_set_password true) or "invalid"
    } cases[] = {
        {R"({"pre_auth_token":"P","expires_in":300})", "mfa"},
        {"{" + session_fields + R"(,"pre_auth_token":"P","expires_in":300})", "invalid"},  // expires_in twice
        {R"({"access_token":"A","refresh_token":"R","token_type":"Bearer","expires_in":300,)"
         R"("user":{"id":"u","email":"e@x"},"pre_auth_token":"P"})",
         "mfa"},
        {"{" + session_fields + "}", "session"},
        {"{" + session_fields + R"(,"must_set_password":true})", "session-msp"},
        {"{" + session_fields + R"(,"must_set_password":null})", "invalid"},
        {R"({"pre_auth_token":"P"})", "invalid"},
        {R"({"pre_auth_token":"P","expires_in":"300"})", "invalid"},
        {R"({"access_token":"A","refresh_token":"R","expires_in":3600,"user":{"id":"u","email":"e@x"}})", "invalid"},
        {R"({"access_token":"A","refresh_token":"R","token_type":"B","expires_in":3600.5,"user":{"id":"u","email":"e@x"}})",
         "invalid"},
        {R"({"access_token":"A","refresh_token":"R","token_type":"B","expires_in":"3600","user":{"id":"u","email":"e@x"}})",
         "invalid"},
        {R"({"access_token":"A","refresh_token":"R","token_type":"B","expires_in":-1,"user":{"id":"u","email":"e@x"}})",
         "invalid"},
        {R"({"pre_auth_token":"P","expires_in":300} x)", "invalid"},
        {"not json", "invalid"},
        {"[]", "invalid"},
    };
    for (const auto& c : cases) {
        // An earlier session row leaves its file behind, which would spoil the check that an mfa
        // answer writes nothing.
        std::filesystem::remove(dir.file("session.json"));
        AuthData data;
        // Filled beforehand to show that installing a new session leaves the locked slot alone.
        data.locked_session = kSession;
        auto out = outcome_from_raw_verify(data, c.body);
        std::string want = c.want;
        if (want == "invalid") {
            ASSERT_FALSE(out) << c.body;
            // Broken JSON, missing fields and wrong types share one error, so the caller can't
            // tell them apart by code or message.
            EXPECT_EQ(out.error(), (CommandError{"network_error", "Invalid response format from server"}));
            EXPECT_FALSE(data.session);
            continue;
        }
        ASSERT_TRUE(out) << c.body;
        Json j = write_login_outcome(*out);
        if (want == "mfa") {
            EXPECT_EQ(dump_compact(j), R"({"kind":"mfa_required","pre_auth_token":"P","expires_in":300})");
            EXPECT_FALSE(data.session);
            EXPECT_FALSE(std::filesystem::exists(dir.file("session.json")));
        } else {
            EXPECT_EQ(j["kind"], "session");
            EXPECT_EQ(dump_compact(j["user"]), R"({"id":"u","email":"e@x","name":null})");
            // The lifetime is at least 3599 rather than exactly 3600, which leaves room for one
            // clock tick during the call.
            EXPECT_GE(j["expires_in"].get<std::uint64_t>(), 3599u);
            EXPECT_EQ(j["must_set_password"], want == "session-msp");
            ASSERT_TRUE(data.session);
            EXPECT_EQ(data.locked_session, kSession);  // untouched
            // The session is both kept in memory and saved, and the two copies must be equal.
            EXPECT_EQ(load_session(), data.session);
        }
    }
}

TEST(AuthReplies, ZeroLifetimeAndRefreshArrayForm) {
    DataDir dir;
    AuthData data;
    auto out = outcome_from_raw_verify(
        data, R"({"access_token":"A","refresh_token":"R","token_type":"B","expires_in":0,"user":{"id":"u","email":"e"}})");
    ASSERT_TRUE(out);
    // A lifetime of 0 is a valid answer, not a malformed one. The session is installed, but its
    // expiry is no later than the present second.
    EXPECT_EQ(std::get<SessionGrant>(*out).expires_in, 0u);
    EXPECT_LE(data.session->expires_at_unix, unix_now_secs());

    // In array form the order is access token, refresh token, token type, lifetime, user.
    auto arr = read_refresh_response(R"(["A","R","Bearer",60,["u","e",null]])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->expires_in, 60u);
    EXPECT_EQ(arr->user, (UserInfo{"u", "e", std::nullopt}));
    // token_type is required although the other fields are complete; the next check shows that an
    // unknown key is ignored.
    EXPECT_FALSE(read_refresh_response(R"({"access_token":"A","refresh_token":"R","expires_in":60,"user":{"id":"u","email":"e"}})"));
    EXPECT_TRUE(read_refresh_response(
        R"({"access_token":"A","refresh_token":"R","token_type":"B","expires_in":60,"user":{"id":"u","email":"e"},"x":1})"));
    // This reader accepts full sessions, so a body that outcome_from_raw_verify would take as mfa
    // is refused here.
    EXPECT_FALSE(read_verify_response(R"({"pre_auth_token":"P","expires_in":300})"));
}

TEST(AuthReplies, ErrorTextsAndMockIds) {
    EXPECT_EQ(dump_compact(to_json(invalid_or_expired_code_error())),
              R"({"code":"invalid_or_expired_code","message":"Invalid or expired code."})");
    EXPECT_EQ(rate_limited_error().message, "Rate limit exceeded. Please try again later.");
    EXPECT_EQ(invalid_code_error(), (CommandError{"invalid_code", "Incorrect code."}));
    EXPECT_EQ(invalid_credentials_error(), (CommandError{"invalid_credentials", "Invalid email or password."}));
    EXPECT_EQ(not_implemented_error(), (CommandError{"not_implemented", "On-box adapter not wired yet."}));
    EXPECT_EQ(account_unavailable_error(), (CommandError{"account_unavailable", "This account is unavailable."}));
    EXPECT_EQ(missing_field_error(MissingField::RefreshToken).message, "Missing refresh_token");
    EXPECT_EQ(not_authenticated_error(), (CommandError{"not_authenticated", "Not authenticated."}));
    EXPECT_EQ(unauthorized_error(), (CommandError{"unauthorized", "Authentication required"}));

    // The fixed value pins how the id is derived from its input. Changing the derivation would
    // give an existing mock user a different id.
    EXPECT_EQ(mock_user_id("abc"), "user_ef09e0f4895a251d");
    EXPECT_EQ(mock_user_id("abc"), mock_user_id("abc"));
    // The input is used as given, with no trimming, so a trailing space makes another user.
    EXPECT_NE(mock_user_id("abc"), mock_user_id("abc "));
    std::string id = random_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    // The text form is 8, 4, 4, 4 and 12 digits joined by hyphens, so index 8 + 1 + 4 + 1 = 14 is
    // the first digit of the third group, which holds the version.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(id, random_uuid_v4());
}

// The save (with its fsync) sits between building the session and answering, so a clock tick
// often falls there: the answer is still the full lifetime.
TEST(MockBackEnd, SignInAnswersTheFullLifetimeAcrossAClockTick) {
    DataDir dir;
    AuthData data;
    // Filling the mock slot is what gives mock_password_login a back end to work on.
    data.mock.emplace();
    std::uint64_t start = unix_now_secs(), began = start;
    int n = 0;
    // Sign-ins repeat until one starts in a later second than the first. began is read before each
    // sign-in, so one that straddles the tick is still checked and followed by another. The loop
    // lasts about a second at most.
    do {
        began = unix_now_secs();
        auto out = mock_password_login(data, "a@b.c", "pw");
        ASSERT_TRUE(out);
        // Exactly 900, with no allowance for a tick: the answer must carry the granted lifetime
        // and not one recomputed from the clock after the save.
        ASSERT_EQ(std::get<SessionGrant>(*out).expires_in, 900u) << "sign-in " << n;
        ++n;
    } while (began == start);
}

TEST(AuthReplies, CapabilitiesReader) {
    struct Case {
        const char* body;
        const char* want;  // written result, or nullptr for a failure
    } cases[] = {
        {R"({"password":true,"otp":false,"totp":true})", R"({"password":true,"otp":false,"totp":true,"password_min_length":8})"},
        {R"({"totp":false,"password_min_length":12,"otp":true,"password":false,"x":1})",
         R"({"password":false,"otp":true,"totp":false,"password_min_length":12})"},
        {R"({"password":true,"otp":false,"totp":true,"password_min_length":4294967295})",
         R"({"password":true,"otp":false,"totp":true,"password_min_length":4294967295})"},
        {R"({"password":true,"otp":false})", nullptr},
        {R"({"password":true,"otp":false,"totp":true,"password_min_length":12.5})", nullptr},
        {R"({"password":true,"otp":false,"totp":true,"password_min_length":-1})", nullptr},
        {R"({"password":true,"otp":false,"totp":true,"password_min_length":4294967296})", nullptr},
        {R"({"password":true,"otp":false,"totp":true,"password_min_length":null})", nullptr},
        {R"({"password":"true","otp":false,"totp":true})", nullptr},
    };
    for (const auto& c : cases) {
        // The three flags are required and must be real booleans. password_min_length may be
        // absent, which gives 8, but if present it must be a whole number that fits in 32 bits:
        // 4294967295 passes, while 4294967296 and null fail.
        auto caps = read_capabilities(c.body);
        if (!c.want) {
            EXPECT_FALSE(caps) << c.body;
            continue;
        }
        ASSERT_TRUE(caps) << c.body;
        // The output order is fixed, whatever order the box used, and unknown keys are dropped.
        EXPECT_EQ(dump_compact(write_capabilities(*caps)), c.want);
    }
}

// Box texts reach messages and log lines as valid UTF-8: one U+FFFD for each maximal
// ill-formed part, as the page's JSON needs.
TEST(AuthReplies, BoxTextBecomesValidUtf8) {
    // A part is the longest run that could still begin a valid character. E2 82 lacks just its
    // last byte, so it gives one mark. E0 can't be followed by 80, ED can't by A0 and F4 can't by
    // 90, so there each byte stands alone and gives three, three and four marks. An unread body
    // gives empty text.
    struct Case {
        std::optional<std::string> body;
        const char* want;
    } cases[] = {
        {std::nullopt, ""},
        {"plain", "plain"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a\xff\xfe" "b", "a\uFFFD\uFFFDb"},
        {"\xe2\x82", "\uFFFD"},                    // cut short: one part
        {"\xe2\x82z", "\uFFFDz"},
        {"\xe0\x80\x80", "\uFFFD\uFFFD\uFFFD"},    // overlong
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},    // surrogate
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xc0\xaf", "\uFFFD\uFFFD"},
        {"\x80", "\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(body_text(c.body), c.want) << c.body.value_or("<unread>");

    DataDir dir;
    BoxDouble box;
    ::setenv("ORVIK_BOX_URL", box.base_url().c_str(), 1);
    AuthData data;
    data.session = kSession;
    AuthState state(std::move(data));
    box.on("POST", "/v1/me/password", Reply::text(400, "too short \xff (policy)"));
    auto r = change_password(state, "old", "new");
    ASSERT_FALSE(r);
    // A 400 is taken as a policy refusal and quotes the box's text, with the stray FF byte already
    // turned into U+FFFD.
    EXPECT_EQ(r.error(), (CommandError{"password_policy", "Password does not meet policy: too short \uFFFD (policy)"}));
    box.on("POST", "/v1/me/password", Reply::text(500, "\xe2\x82"));
    r = change_password(state, "old", "new");
    ASSERT_FALSE(r);
    // Other failures give the status and the text. The two bytes E2 82 form a single cut-off part,
    // so one mark appears.
    EXPECT_EQ(r.error().message, "Password change failed (HTTP 500): \uFFFD");
    EXPECT_NO_THROW(dump_compact(to_json(r.error())));
    // The reader's own text quotes what it read.
    box.on("GET", "/v1/auth/capabilities", Reply::json(200, "{\"password\":\"\xff\"}"));
    auto caps = fetch_capabilities();
    ASSERT_FALSE(caps);
    // The status is 200, but a string where a boolean belongs makes the reply unusable, so the
    // failure is put down to the box.
    EXPECT_EQ(caps.error().code, "upstream_error");
    EXPECT_NO_THROW(dump_compact(to_json(caps.error()))) << caps.error().message;
    ::unsetenv("ORVIK_BOX_URL");
}

// Ten threads want a token while the one refresh takes two seconds: one request reaches
// the box, and every thread gets the new token.
TEST(FreshToken, ConcurrentCallersShareOneRefresh) {
    DataDir dir;
    BoxDouble box;
    ::setenv("ORVIK_BOX_URL", box.base_url().c_str(), 1);
    box.on("POST", "/v1/auth/refresh",
           Reply::json(200, R"({"access_token":"A2","refresh_token":"R2","token_type":"Bearer","expires_in":3600,)"
                            R"("user":{"id":"u1","email":"a@b.c","name":"Ann"}})")
               .with_delay(std::chrono::seconds(2)));
    AuthData data;
    // Ten seconds are left, well inside the default skew of 450, so the token is due for refresh
    // although it has not expired yet.
    data.session = Session{"A1", "R1", UserInfo{"u1", "a@b.c", std::nullopt}, unix_now_secs() + 10};
    AuthState state(std::move(data));

    // Sized before the threads start, so each one writes to its own element and the vector never
    // grows under them.
    std::vector<std::string> tokens(10);
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&, i] {
            // i is captured by value because the loop changes it while threads are starting; state
            // is shared by reference, and sharing it is the point of the test.
            auto t = require_access_token(state);
            tokens[i] = t ? *t : "error";
        });
    // All threads are joined before tokens is read, so no write can still be under way.
    for (auto& t : threads) t.join();
    for (const auto& t : tokens) EXPECT_EQ(t, "A2");
    auto refreshes = box.requests_to("POST", "/v1/auth/refresh");
    ASSERT_EQ(refreshes.size(), 1u);
    // The old refresh token travels in the body, and the request carries no Authorization header,
    // as the next check requires.
    EXPECT_EQ(refreshes[0].body, R"({"refresh_token":"R1"})");
    EXPECT_FALSE(refreshes[0].header("Authorization"));
    EXPECT_EQ(refreshes[0].header("Content-Type"), "application/json");
    // The new tokens must reach the file as well; otherwise a restart would bring back R1, which
    // has already been spent.
    ASSERT_TRUE(load_session());
    EXPECT_EQ(load_session()->access_token, "A2");

    // A rejection signs out: no token, no file, and nothing is sent for the next caller.
    {
        auto g = lock_auth_state(state);
        // An expiry of the present second leaves no time, so the next caller has to refresh. The
        // locked slot is filled as well, to show that a rejection empties both.
        state.data(g).session->expires_at_unix = unix_now_secs();
        state.data(g).locked_session = kSession;
    }
    box.on("POST", "/v1/auth/refresh", Reply::json(401, R"({"error":"revoked"})"));
    // The earlier refresh is forgotten here, so the later count covers just what follows the
    // rejection.
    box.clear_requests();
    auto none = require_access_token(state);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), unauthorized_error());
    EXPECT_FALSE(std::filesystem::exists(dir.file("session.json")));
    {
        auto g = lock_auth_state(state);
        EXPECT_FALSE(state.data(g).session);
        EXPECT_FALSE(state.data(g).locked_session);
    }
    EXPECT_FALSE(require_access_token(state));
    // The one request is the rejected refresh. The second call fails without sending anything,
    // since there is no session left to refresh.
    EXPECT_EQ(box.request_count(), 1u);
    auto snap = auth_debug_snapshot(state);
    // The reason outlives the cleared session, so a debug snapshot can still explain the sign-out.
    EXPECT_EQ(snap.last_signout_reason, "invalid_refresh: Invalid or expired refresh token.");
    ::unsetenv("ORVIK_BOX_URL");
}

// The box unreachable: the old (expired) token is still handed out.
TEST(FreshToken, TransientFailureKeepsTheOldToken) {
    DataDir dir;
    orvik::testing::ClosedPort closed;
    std::string url = "http://127.0.0.1:" + std::to_string(closed.port());
    ::setenv("ORVIK_BOX_URL", url.c_str(), 1);
    AuthData data;
    // An expiry of 1 is one second after the Unix epoch, so the token has long expired and a
    // refresh must be tried.
    data.session = Session{"OLD", "R1", UserInfo{"u1", "a@b.c", std::nullopt}, 1};
    AuthState state(std::move(data));
    // Failing to reach the box says nothing about the refresh token, so the session is kept,
    // unlike after the 401 in the test above. A caller may therefore receive an expired token.
    EXPECT_EQ(fresh_access_token(state), "OLD");
    // The guard is taken after the call has returned, and the check shows that the failed refresh
    // did not change the stored session.
    auto g = lock_auth_state(state);
    EXPECT_EQ(state.data(g).session->access_token, "OLD");
    ::unsetenv("ORVIK_BOX_URL");
}

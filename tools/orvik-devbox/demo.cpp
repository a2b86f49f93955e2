/*
 * Answers an app's sign-in and account requests from data held in memory. Password, e-mail code,
 * two-factor, directory and invitation sign-ins end in State::session, which issues the token pair
 * that later requests present or renew. Steps that span several requests are linked by expiring
 * records: a code, a pre-auth token or a ticket. The handlers share one State and lock its mutex
 * before touching its maps, while helpers such as find, bearer and session expect that lock to be
 * held already. The console and tools halves reach the accounts through callbacks set up in the
 * constructor, which take the same lock.
 */
#include "demo.hpp"

#include "demo_http.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace orvik::devbox {
namespace {

using orvik::testing::BoxDouble;
using orvik::testing::RecordedRequest;
using orvik::testing::Reply;

// Also sent to the app as expires_in beside the pre-auth token, so both sides count the same
// lifetime.
constexpr std::int64_t kPreAuthSeconds = 300;
// The line request_code prints says "valid 10 minutes" in words, so change the two together.
constexpr std::int64_t kCodeSeconds = 600;
constexpr std::int64_t kTicketSeconds = 600;
constexpr std::size_t kPasswordTries = 5;        // failed passwords per address ...
// The refusal in verify_password says "in a minute", which holds only while this stays at 60.
constexpr std::int64_t kPasswordWindow = 60;     // ... within this many seconds
constexpr std::size_t kCodeRequests = 5;         // e-mail codes per address ...
constexpr std::int64_t kCodeWindow = 600;        // ... within this many seconds
constexpr std::size_t kTotpTries = 5;            // wrong two-factor codes per sign-in
// Reported by auth_capabilities and enforced in complete_enrolment and change_password. Their
// refusal texts spell out the 8, so a new value needs those edited too.
constexpr std::size_t kMinPassword = 8;
constexpr std::size_t kMaxBody = 64 * 1024;

// One person's sign-in data. The address doubles as the key of the accounts map and as the owner
// recorded in tokens, codes and tickets, so it has to be stored in lower case and stay unchanged.
struct Account {
    std::string id;
    std::string email;
    std::string name;
    std::optional<std::string> password;  // none: directory sign-in only
    bool must_set_password = false;
    bool totp_required = false;  // the administrator requires two-factor: the app sets it up after sign-in
    // Its presence is what makes verify_password ask for a second step; totp_required on its own
    // does not, it is only passed on to the console.
    std::optional<std::string> totp_secret;
    std::set<std::string> recovery_codes;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> password_set_at;
    std::optional<std::int64_t> last_login;
};

// Leaves the times, flags and two-factor fields at their defaults; callers fill in what they need
// before storing the account.
Account make_account(std::string id, std::string email, std::string name, std::optional<std::string> password) {
    Account a;
    a.id = std::move(id);
    a.email = std::move(email);
    a.name = std::move(name);
    a.password = std::move(password);
    return a;
}

// A used invitation is kept and flagged rather than erased, and both enrolment handlers then treat
// it like an unknown code.
struct Invitation {
    std::string email;
    std::string name;
    std::int64_t expires_at = 0;
    bool used = false;
};

// One directory sign-in in progress. It starts as pending, the browser page moves it once to
// approved or failed, and the app's poll in directory_result then consumes it.
struct Ticket {
    std::string email;
    std::int64_t created = 0;
    enum { pending, approved, failed } state = pending;
};

struct Code {
    std::string code;
    std::int64_t expires_at = 0;
};

// Stands for a password already accepted while the two-factor step is outstanding; it grants no
// access itself and is exchanged for a session in verify_totp.
struct PreAuth {
    std::string email;
    std::int64_t expires_at = 0;
    std::size_t failures = 0;
};

// Holds the address instead of a pointer, so bearer looks the account up afresh on every request.
struct Token {
    std::string email;
    std::int64_t expires_at = 0;
};

std::string random_digits(std::size_t n) {
    std::string out;
    while (out.size() < n) {
        unsigned char c = 0;
        RAND_bytes(&c, 1);
        // Bytes 250 to 255 are drawn again. The 250 values left give each digit exactly 25 of
        // them; taking all 256 would favour 0 to 5, which would get 26 each.
        if (c < 250) out.push_back(static_cast<char>('0' + c % 10));
    }
    return out;
}

// Turns each character into 5 bits and emits a byte whenever 8 have gathered. "MY" is 12 and 24,
// or 01100 11000, which gives the byte 01100110 (0x66) and drops the two bits left over. Decoding
// stops at the first "="; lower-case letters, spaces and other characters make the whole text
// invalid.
std::optional<std::vector<unsigned char>> base32_decode(const std::string& text) {
    std::vector<unsigned char> out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= '2' && c <= '7')
            v = c - '2' + 26;
        else if (c == '=')
            break;
        else
            return std::nullopt;
        // Old bits shift out at the top of the unsigned value, which is harmless: at most 7 are
        // pending before this line, so no more than the low 12 matter after it.
        buffer = (buffer << 5) | static_cast<unsigned>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

// Reads the input once and writes to a separate string, so the "&" of an inserted entity is not
// escaped again: "<" becomes "&lt;", not "&amp;lt;".
std::string html_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Template for page(), which needs both placeholders present. The raw string ends at the first
// closing bracket followed by a double quote, so that pair must not appear in the markup or script
// added here.
const char* kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width">
<title>%TITLE%</title>
<style>
body{font-family:system-ui,sans-serif;background:#f4f5f7;color:#1b1d22;margin:0;display:flex;min-height:100vh;align-items:center;justify-content:center}
main{background:#fff;border-radius:14px;box-shadow:0 2px 12px #0002;padding:32px;width:340px}
h1{font-size:20px;margin:0 0 6px}p{color:#5b606b;font-size:14px;line-height:1.5}
a.button{display:block;text-align:center;padding:10px;border-radius:8px;text-decoration:none;margin-top:12px;font-weight:600}
a.primary{background:#1b1d22;color:#fff}a.secondary{border:1px solid #d5d8de;color:#1b1d22}
.badge{font-size:12px;color:#5b606b;text-transform:uppercase;letter-spacing:.06em}
</style></head><body><main>%BODY%</main></body></html>)";

// The title is escaped here but the body goes in as markup, so callers must run html_escape over
// any value they put into it.
Reply page(int status, const std::string& title, const std::string& body) {
    std::string html = kPage;
    // The 7 here and the 6 below are the lengths of the placeholders. If one were missing from the
    // template, find would give npos and replace would throw std::out_of_range.
    html.replace(html.find("%TITLE%"), 7, html_escape(title));
    html.replace(html.find("%BODY%"), 6, body);
    return Reply::text(status, html, "text/html; charset=utf-8");
}

Reply redirect(const std::string& location) { return Reply::empty(302).with_header("Location", location); }

}  // namespace

// Computes the time-based one-time code an authenticator app shows at that moment: HMAC-SHA1 over
// the number of 30-second steps, cut down to six digits. Taking the time as an argument lets
// verify_totp try neighbouring steps.
std::string totp_code(const std::string& base32_secret, std::int64_t unix_seconds) {
    auto key = base32_decode(base32_secret);
    if (!key || key->empty()) return "";
    // Whole division keeps the code constant for 30 seconds: seconds 60 to 89 all give counter 2.
    std::uint64_t counter = static_cast<std::uint64_t>(unix_seconds / 30);
    unsigned char msg[8];
    // Writes the counter with its most significant byte first, as the standard requires; copying
    // the integer's memory would give other codes on a little-endian machine.
    for (int i = 7; i >= 0; --i) {
        msg[i] = static_cast<unsigned char>(counter & 0xff);
        counter >>= 8;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), msg, sizeof msg, md, &len);
    // The low four bits of the last byte choose where to read. The offset is at most 15, so the
    // four bytes read end at index 18 at the latest, inside SHA-1's 20.
    int offset = md[len - 1] & 0x0f;
    // The mask clears the top bit, leaving a 31-bit number whose value does not depend on signed
    // or unsigned handling.
    std::uint32_t bin = (static_cast<std::uint32_t>(md[offset] & 0x7f) << 24) |
                        (static_cast<std::uint32_t>(md[offset + 1]) << 16) |
                        (static_cast<std::uint32_t>(md[offset + 2]) << 8) | md[offset + 3];
    char buf[8];
    // Leading zeros belong to the code, since it is compared as text: a remainder of 42 becomes
    // "000042".
    std::snprintf(buf, sizeof buf, "%06u", bin % 1000000u);
    return buf;
}

// Everything the handlers share. The mutex guards the maps, and the methods here do not lock it
// themselves: std::mutex is not recursive, so taking it again under a handler's lock would be an
// error. The say callback often runs with the lock held and so must not call back into the box.
struct DemoBox::State {
    Options options;
    std::mutex mutex;
    std::map<std::string, Account> accounts;  // by lower-case address
    // By invitation code, not by address.
    std::map<std::string, Invitation> invitations;
    // By lower-case address, known or not, with the oldest time first; recent relies on that
    // order.
    std::map<std::string, std::deque<std::int64_t>> password_failures;
    std::map<std::string, std::deque<std::int64_t>> code_requests;
    // By address, so there is one code per account and a newer one replaces it.
    std::map<std::string, Code> codes;
    std::map<std::string, PreAuth> pre_auth;
    std::map<std::string, Token> access;
    std::map<std::string, std::string> refresh;  // refresh token -> address
    std::map<std::string, Ticket> tickets;

    std::int64_t now() const { return now_seconds(options.now); }
    void say(const std::string& line) const { say_line(options.say, line); }

    // Compares exactly, so callers lower-case the address first. The size must exceed the suffix,
    // which keeps a bare "@" and domain with no name in front from counting.
    static bool is_directory(const std::string& email) {
        std::string suffix = std::string("@") + demo::directory_domain;
        return email.size() > suffix.size() && email.compare(email.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

    // Returns null for an unknown address. The pointer leads into the map, where adding other
    // accounts does not move it, but use it only while the mutex is held.
    Account* find(const std::string& email) {
        auto it = accounts.find(lower(email));
        return it == accounts.end() ? nullptr : &it->second;
    }

    // Counts the entries of `log` inside the window; drops older ones.
    static std::size_t recent(std::deque<std::int64_t>& log, std::int64_t now, std::int64_t window) {
        while (!log.empty() && log.front() <= now - window) log.pop_front();
        // Times are appended in order, so once the front is inside the window the rest are too.
        // With a window of 60 at time 1000, an entry from 940 has been dropped and one from 941
        // counts.
        return log.size();
    }

    Json user_json(const Account& a) const {
        return Json{{"id", a.id}, {"email", a.email}, {"name", a.name}};
    }

    // A new token pair for the account: the box's verify reply.
    Json session(Account& a) {
        // Read once, so last_login and the token's expiry start from the same second.
        std::int64_t t = now();
        std::string access_token = "demo-at-" + random_hex(16);
        std::string refresh_token = "demo-rt-" + random_hex(16);
        access[access_token] = Token{a.email, t + options.token_seconds};
        // Only the address is kept. The entry goes when refresh() exchanges it or revoke_all()
        // clears the account's tokens.
        refresh[refresh_token] = a.email;
        a.last_login = t;
        return Json{{"access_token", access_token},
                    {"refresh_token", refresh_token},
                    {"token_type", "bearer"},
                    {"expires_in", options.token_seconds},
                    {"user", user_json(a)},
                    {"must_set_password", a.must_set_password}};
    }

    // Finds the account behind the request's access token, or null when the header is absent, does
    // not begin with "Bearer ", or names an unknown or expired token. A token is already expired
    // in the second equal to expires_at. The 7 skips the prefix.
    Account* bearer(const RecordedRequest& r) {
        auto h = r.header("Authorization");
        if (!h || h->rfind("Bearer ", 0) != 0) return nullptr;
        auto it = access.find(h->substr(7));
        if (it == access.end() || it->second.expires_at <= now()) return nullptr;
        return find(it->second.email);
    }

    // Ends every session of the account. The plain comparison works because session() stores the
    // account's own address with both kinds of token.
    void revoke_all(const std::string& email) {
        std::erase_if(access, [&](const auto& kv) { return kv.second.email == email; });
        std::erase_if(refresh, [&](const auto& kv) { return kv.second == email; });
    }

    // Fills the box with its starting accounts, one for each way of signing in, and one open
    // invitation. accounts_text describes the same set by hand, so keep the two in step.
    void seed() {
        std::int64_t t = now();
        auto add = [&](Account a) {
            a.created_at = t - 86400 * 30;
            // An account without a password keeps this empty, and /v1/me then reports null.
            if (a.password) a.password_set_at = t - 86400 * 12;
            // std::move only marks the account as movable; its address is read for the key before
            // the assignment empties it.
            accounts[a.email] = std::move(a);
        };
        add(make_account("u-ann", "ann@example.com", "Ann Example", demo::password));
        add(make_account("u-otto", "otto@example.com", "Otto Example", demo::password));
        Account tess = make_account("u-tess", "tess@example.com", "Tess Example", demo::password);
        tess.totp_secret = demo::totp_secret;
        tess.recovery_codes = {demo::recovery_code};
        add(std::move(tess));
        Account finn = make_account("u-finn", "finn@example.com", "Finn Example", demo::temporary_password);
        finn.must_set_password = true;
        add(std::move(finn));
        Account rosa = make_account("u-rosa", "rosa@example.com", "Rosa Example", demo::password);
        rosa.totp_required = true;
        add(std::move(rosa));
        add(make_account("u-dana", std::string("dana@") + demo::directory_domain, "Dana Corp", std::nullopt));
        // Its address must not belong to a seeded account, or complete_enrolment would answer 409.
        // It lapses after seven days.
        invitations[demo::invitation_code] = Invitation{"nia@example.com", "Nia Example", t + 7 * 86400, false};
    }
};

DemoBox::DemoBox() : DemoBox(Options{}) {}

DemoBox::DemoBox(Options options) : state_(std::make_shared<State>()) {
    // Must come before seed(), which reads the clock through options.now.
    state_->options = std::move(options);
    state_->seed();
    // The callbacks below hold this shared pointer, so the state outlives the DemoBox if they do.
    // State holds neither console nor tools, so no ownership cycle arises here.
    auto s = state_;
    // Passes on whether two-factor is on, but neither the secret, the recovery codes nor the
    // password.
    auto view = [](const Account& a) {
        return ConsoleDemo::Account{a.id, a.email, a.name, a.totp_secret.has_value(), a.totp_required};
    };
    console_ = std::make_shared<ConsoleDemo>(ConsoleDemo::Options{
        .account_of = [s, view](const RecordedRequest& r) -> std::optional<ConsoleDemo::Account> {
            // The callback locks for itself, so it must not be invoked while the same thread
            // already holds the mutex.
            std::lock_guard lk(s->mutex);
            Account* a = s->bearer(r);
            if (!a) return std::nullopt;
            return view(*a);
        },
        .accounts =
            [s, view] {
                std::lock_guard lk(s->mutex);
                // A copy built under the lock, so the console can walk through it after the lock
                // is released.
                std::vector<ConsoleDemo::Account> all;
                for (const auto& [key, a] : s->accounts) all.push_back(view(a));
                return all;
            },
        .turn_on_totp =
            [s](const std::string& email, const std::string& secret, const std::vector<std::string>& codes) {
                std::lock_guard lk(s->mutex);
                // An unknown address is ignored. Otherwise the new secret and codes replace any
                // earlier ones, and the next password sign-in asks for the second step.
                if (Account* a = s->find(email)) {
                    a->totp_secret = secret;
                    a->recovery_codes = std::set<std::string>(codes.begin(), codes.end());
                }
            },
        .now = [s] { return s->now(); },
        .say = [s](const std::string& line) { s->say(line); }});
    tools_ = std::make_shared<ToolsDemo>(ToolsDemo::Options{
        .account_of = [s](const RecordedRequest& r) -> std::optional<ToolsDemo::Account> {
            std::lock_guard lk(s->mutex);
            Account* a = s->bearer(r);
            if (!a) return std::nullopt;
            return ToolsDemo::Account{a->id, a->email, a->name};
        },
        .now = [s] { return s->now(); },
        .say = [s](const std::string& line) { s->say(line); }});
}

DemoBox::~DemoBox() = default;

std::string DemoBox::accounts_text() const {
    std::string dana = std::string("dana@") + demo::directory_domain;
    std::string out;
    out += "Demo accounts (e-mail codes are printed here, not mailed):\n";
    out += std::string("  ann@example.com    password \"") + demo::password + "\"\n";
    out += std::string("  otto@example.com   an e-mail code (\"Sign in with a code instead\"), or password \"") +
           demo::password + "\"\n";
    out += std::string("  tess@example.com   password \"") + demo::password +
           "\", then two-factor: add the secret " + demo::totp_secret +
           " to an authenticator app (the current code is also printed here), or recovery code \"" +
           demo::recovery_code + "\"\n";
    out += std::string("  rosa@example.com   password \"") + demo::password +
           "\", then two-factor set-up, which her administrator requires (the secret is printed here)\n";
    out += std::string("  finn@example.com   temporary password \"") + demo::temporary_password +
           "\", then a new password is required\n";
    out += "  " + dana + "  directory sign-in on the demo box's own page\n";
    out += std::string("  enrolment code     ") + demo::invitation_code +
           " (\"Have an enrolment code?\") creates nia@example.com\n";
    return out;
}

// Returns a copy of the id rather than the account pointer, which would not be protected once the
// lock is released.
std::optional<std::string> DemoBox::user_of(const RecordedRequest& request) const {
    std::lock_guard lk(state_->mutex);
    Account* a = state_->bearer(request);
    if (!a) return std::nullopt;
    return a->id;
}

// A session token is tried first, then an API key. user_of has released the mutex by the time the
// console is asked, so the console's callbacks can take it.
std::optional<std::string> DemoBox::api_user_of(const RecordedRequest& request) const {
    if (auto user = user_of(request)) return user;
    return console_->api_key_user(request);
}

namespace {

using R = const RecordedRequest&;
using Shared = std::shared_ptr<DemoBox::State>;
using State = DemoBox::State;

Reply auth_capabilities(const Shared&, R) {
    return json_reply(200, Json{{"password", true}, {"otp", true}, {"totp", true},
                                {"password_min_length", static_cast<int>(kMinPassword)}});
}

// Decides from the domain alone, without looking the account up, so an unknown address gets the
// same answer as a known one and no lock is needed.
Reply identify(const Shared& s, R r) {
    auto b = body_object(r, kMaxBody);
    auto email = b ? text_member(*b, "email") : std::nullopt;
    if (!email) return message(400, "email required");
    if (State::is_directory(lower(*email)))
        return json_reply(200, Json{{"next", "provider"}, {"label", demo::directory_label}});
    return json_reply(200, Json{{"next", "password"}});
}

Reply verify_password(const Shared& s, R r) {
    auto b = body_object(r, kMaxBody);
    auto email = b ? text_member(*b, "email") : std::nullopt;
    auto password = b ? text_member(*b, "password") : std::nullopt;
    if (!email || !password) return message(400, "email and password required");
    std::lock_guard lk(s->mutex);
    std::int64_t t = s->now();
    std::string key = lower(*email);
    // Creates the entry for unknown addresses too, so they are limited just like real ones.
    auto& failures = s->password_failures[key];
    // Checked before the password, so even the right one is refused during the wait. Refused tries
    // are not recorded and do not prolong it: after failures at 0, 10, 20, 30 and 40 seconds, a
    // try at 60 is let through because the first has dropped out.
    if (State::recent(failures, t, kPasswordWindow) >= kPasswordTries)
        return message(429, "Too many attempts. Try again in a minute.");
    Account* a = s->find(key);
    // An unknown address, a directory-only account and a wrong password share one answer, so the
    // reply does not tell them apart.
    if (!a || !a->password || *a->password != *password) {
        failures.push_back(t);
        return message(401, "Invalid email or password");
    }
    failures.clear();
    // With two-factor on, the password earns only a pre-auth token; the session comes from
    // verify_totp.
    if (a->totp_secret) {
        std::string token = "demo-pre-" + random_hex(16);
        s->pre_auth[token] = PreAuth{a->email, t + kPreAuthSeconds, 0};
        s->say("[demo] two-factor code for " + a->email + " now: " + totp_code(*a->totp_secret, t));
        return json_reply(200, Json{{"pre_auth_token", token}, {"expires_in", kPreAuthSeconds}});
    }
    return json_reply(200, s->session(*a));
}

Reply request_code(const Shared& s, R r) {
    auto b = body_object(r, kMaxBody);
    auto email = b ? text_member(*b, "email") : std::nullopt;
    if (!email) return message(400, "email required");
    std::lock_guard lk(s->mutex);
    std::int64_t t = s->now();
    std::string key = lower(*email);
    auto& log = s->code_requests[key];
    if (State::recent(log, t, kCodeWindow) >= kCodeRequests)
        return message(429, "Too many codes requested. Wait a few minutes.");
    // Counted before the lookup, so the limit applies the same way whether or not the address has
    // an account.
    log.push_back(t);
    Account* a = s->find(key);
    // The reply is the same whether the address is known, so it tells nobody which are.
    if (a && !State::is_directory(a->email)) {
        std::string code = random_digits(6);
        // Overwrites an earlier code, so only the latest one works. Stored under the account's
        // address, which verify_code finds by lower-casing what was typed.
        s->codes[a->email] = Code{code, t + kCodeSeconds};
        s->say("[demo] e-mail code for " + a->email + ": " + code + " (valid 10 minutes)");
    } else {
        s->say("[demo] no e-mail code sent: " + key + " has no account that signs in with codes");
    }
    return json_reply(200, Json{{"sent", true}});
}

Reply verify_code(const Shared& s, R r) {
    auto b = body_object(r, kMaxBody);
    auto email = b ? text_member(*b, "email") : std::nullopt;
    auto code = b ? text_member(*b, "code") : std::nullopt;
    if (!email || !code) return message(400, "email and code required");
    std::lock_guard lk(s->mutex);
    std::string key = lower(*email);
    auto it = s->codes.find(key);
    if (it == s->codes.end() || it->second.expires_at <= s->now() || it->second.code != *code) {
        return message(401, "Invalid or expired code");
    }
    // A code works once. The erase comes before the session is made, and the iterator must not be
    // used after it.
    s->codes.erase(it);
    Account* a = s->find(key);
    if (!a) return message(401, "Invalid or expired code");
    return json_reply(200, s->session(*a));
}

Reply verify_totp(const Shared& s, R r) {
    auto b = body_object(r, kMaxBody);
    auto token = b ? text_member(*b, "pre_auth_token") : std::nullopt;
    if (!token) return message(400, "pre_auth_token required");
    // The body can be dereferenced here because a token was found in it.
    auto code = text_member(*b, "code");
    auto recovery = text_member(*b, "recovery_code");
    std::lock_guard lk(s->mutex);
    std::int64_t t = s->now();
    auto it = s->pre_auth.find(*token);
    if (it == s->pre_auth.end() || it->second.expires_at <= t) return message(401, "Sign-in expired. Start again.");
    // After five wrong codes the token is refused even with a right one, until it expires and the
    // check above answers instead.
    if (it->second.failures >= kTotpTries) return message(429, "Too many attempts");
    Account* a = s->find(it->second.email);
    bool ok = false;
    if (a && code && a->totp_secret) {
        // Accepts the previous, current and next 30-second step, to allow for clocks that differ a
        // little. At t = 100 it tries 70, 100 and 130, which are counters 2, 3 and 4.
        for (int step = -1; step <= 1 && !ok; ++step) ok = totp_code(*a->totp_secret, t + step * 30) == *code;
    } else if (a && recovery && a->recovery_codes.erase(*recovery) == 1) {
        // Erasing returned 1, so the recovery code existed and is now spent. This branch is not
        // reached when a code was sent and the account has a secret; the code alone decides then.
        ok = true;
        s->say("[demo] recovery code used for " + a->email);
    }
    if (!ok) {
        ++it->second.failures;
        return message(401, "Incorrect code");
    }
    // Spends the pre-auth token. The account pointer is not null below, since ok becomes true only
    // in branches that checked it.
    s->pre_auth.erase(it);
    return json_reply(200, s->session(*a));
}

Reply refresh(const Shared& s, R r) {
    auto b = body_object(r, kMaxBody);
    auto token = b ? text_member(*b, "refresh_token") : std::nullopt;
    std::lock_guard lk(s->mutex);
    auto it = token ? s->refresh.find(*token) : s->refresh.end();
    if (it == s->refresh.end()) return message(401, "Invalid or expired refresh token");
    // Copied because the erase on the next line destroys the entry it lives in. Erasing makes each
    // refresh token good for one exchange; the reply carries its successor.
    std::string email = it->second;
    s->refresh.erase(it);
    Account* a = s->find(email);
    if (!a) return message(401, "Invalid or expired refresh token");
    return json_reply(200, s->session(*a));
}

Reply start_directory(const Shared& s, R r) {
    auto b = body_object(r, kMaxBody);
    auto email = b ? text_member(*b, "email") : std::nullopt;
    if (!email || !State::is_directory(lower(*email))) return message(400, "Not a directory account");
    std::lock_guard lk(s->mutex);
    std::string ticket = "demo-ticket-" + random_hex(12);
    // The ticket starts as pending. Whether the account exists is not checked yet;
    // directory_result answers 403 if it does not.
    s->tickets[ticket] = Ticket{lower(*email), s->now()};
    // Builds the link from the host the app itself called, so the page opens on the same server;
    // the scheme follows the connection.
    std::string host = r.header("Host").value_or("127.0.0.1");
    std::string url = std::string(r.tls ? "https" : "http") + "://" + host + "/demo/directory?ticket=" + ticket;
    return json_reply(200, Json{{"url", url}, {"ticket", ticket}});
}

// The directory's own sign-in page, opened by the app in its sign-in window.
Reply directory_page(const Shared& s, R r) {
    auto ticket = query_value(r.query(), "ticket").value_or("");
    std::lock_guard lk(s->mutex);
    auto it = s->tickets.find(ticket);
    // A ticket already approved or cancelled gets this page as well, so going back in the browser
    // does not offer the choice again.
    if (it == s->tickets.end() || it->second.state != Ticket::pending)
        return page(404, "Sign-in expired", "<h1>This sign-in has expired</h1><p>Start again from the app.</p>");
    // Both values go into the body, which page() does not escape.
    std::string t = html_escape(ticket);
    std::string who = html_escape(it->second.email);
    return page(200, demo::directory_label,
                std::string("<div class=\"badge\">") + html_escape(demo::directory_label) +
                    "</div><h1>Sign in as " + who + "</h1>" +
                    "<p>This is the demo box's stand-in for an organisation's directory. Continuing signs " +
                    who + " in to Orvik.</p>" + "<a class=\"button primary\" href=\"/demo/directory/approve?ticket=" +
                    t + "\">Continue</a>" + "<a class=\"button secondary\" href=\"/demo/directory/cancel?ticket=" +
                    t + "\">Cancel</a>");
}

Reply decide(const Shared& s, R r, bool approve) {
    auto ticket = query_value(r.query(), "ticket").value_or("");
    std::lock_guard lk(s->mutex);
    auto it = s->tickets.find(ticket);
    // Only a pending ticket changes, so the first decision stands. The app learns the outcome by
    // polling directory_result.
    if (it != s->tickets.end() && it->second.state == Ticket::pending)
        it->second.state = approve ? Ticket::approved : Ticket::failed;
    return redirect(approve ? "/demo/directory/done?app_return=1" : "/demo/directory/done?directory_error=1");
}

// The route table takes plain two-argument functions, so these wrappers fix the flag.
Reply approve_directory(const Shared& s, R r) { return decide(s, r, true); }
Reply cancel_directory(const Shared& s, R r) { return decide(s, r, false); }
Reply directory_done(const Shared&, R) {
    return page(200, "Signed in", "<h1>All done</h1><p>You can close this window and return to Orvik.</p>");
}

// Polled by the app while the browser window is open. A pending ticket is left in place; an
// approved or failed one is erased with its answer, so the session is handed out once and a later
// poll gets 404.
Reply directory_result(const Shared& s, R r) {
    auto ticket = query_value(r.query(), "ticket").value_or("");
    std::lock_guard lk(s->mutex);
    auto it = s->tickets.find(ticket);
    // A ticket created at 1000 still answers at 1599 and is gone from 1600 on, whatever its state.
    if (it == s->tickets.end() || it->second.created + kTicketSeconds <= s->now())
        return message(404, "Unknown or expired sign-in");
    if (it->second.state == Ticket::pending) return json_reply(200, Json{{"pending", true}});
    if (it->second.state == Ticket::failed) {
        s->tickets.erase(it);
        return message(403, "The directory sign-in was cancelled");
    }
    // Looked up before the erase, which destroys the address inside the ticket.
    Account* a = s->find(it->second.email);
    s->tickets.erase(it);
    if (!a) return message(403, "No such directory account");
    return json_reply(200, s->session(*a));
}

// Only shows whom the code is for; it does not use the invitation up, so the app may ask
// repeatedly.
Reply enrolment(const Shared& s, R r) {
    auto code = query_value(r.query(), "code").value_or("");
    std::lock_guard lk(s->mutex);
    auto it = s->invitations.find(code);
    if (it == s->invitations.end() || it->second.used || it->second.expires_at <= s->now())
        return message(404, "invalid or expired code");
    return json_reply(200, Json{{"email", it->second.email}, {"expires_at", iso_time(it->second.expires_at)}});
}

Reply complete_enrolment(const Shared& s, R r) {
    auto b = body_object(r, kMaxBody);
    auto code = b ? text_member(*b, "code") : std::nullopt;
    auto password = b ? text_member(*b, "password") : std::nullopt;
    if (!code || !password) return message(400, "code and password required");
    std::lock_guard lk(s->mutex);
    auto it = s->invitations.find(*code);
    if (it == s->invitations.end() || it->second.used || it->second.expires_at <= s->now())
        return message(400, "invalid_or_expired code");
    // The password and the address are checked before the invitation is marked used, so a password
    // that is too short leaves the code good for another try.
    if (password->size() < kMinPassword)
        return message(400, "password does not meet policy: use at least 8 characters");
    if (s->find(it->second.email)) return message(409, "account_unavailable: the account exists already");
    it->second.used = true;
    std::int64_t t = s->now();
    Account a = make_account("u-" + random_hex(4), it->second.email, it->second.name, *password);
    a.created_at = t;
    a.password_set_at = t;
    std::string email = a.email;
    // The session must be made for the account in the map, not the local one: session() records
    // last_login on the object it is given, and the local has been moved from.
    Account& added = s->accounts[email];
    added = std::move(a);
    s->say("[demo] invitation " + *code + " used: " + added.email + " can sign in with the new password");
    return json_reply(200, s->session(added));
}

// Answers 204 even without a valid token, so signing out twice or after expiry is not an error for
// the app.
Reply logout(const Shared& s, R r, bool everywhere) {
    std::lock_guard lk(s->mutex);
    if (Account* a = s->bearer(r)) {
        if (everywhere) {
            s->revoke_all(a->email);
        } else {
            auto h = r.header("Authorization");
            // The header is known to be present and well formed, because bearer has just accepted
            // it.
            s->access.erase(h->substr(7));
        }
    }
    return Reply::empty(204);
}

Reply logout_here(const Shared& s, R r) { return logout(s, r, false); }
Reply logout_everywhere(const Shared& s, R r) { return logout(s, r, true); }

Reply change_password(const Shared& s, R r) {
    auto b = body_object(r, kMaxBody);
    auto current = b ? text_member(*b, "current_password") : std::nullopt;
    auto next = b ? text_member(*b, "new_password") : std::nullopt;
    std::lock_guard lk(s->mutex);
    Account* a = s->bearer(r);
    // Comes before the check for missing fields, so a caller who is not signed in gets 401
    // whatever the body holds.
    if (!a) return message(401, "Authentication required");
    if (!current || !next) return message(400, "current_password and new_password required");
    if (!a->password || *a->password != *current) return message(401, "Current password is incorrect");
    // These two refusals are plain text, unlike the others in this handler, which go through
    // message().
    if (next->size() < kMinPassword) return Reply::text(400, "password policy: use at least 8 characters");
    if (*next == *current) return Reply::text(400, "password policy: choose a password you have not used");
    a->password = *next;
    a->must_set_password = false;
    a->password_set_at = s->now();
    // Includes the token this request came with, so the app has to sign in again with the new
    // password.
    s->revoke_all(a->email);
    s->say("[demo] " + a->email + " set a new password");
    return Reply::empty(204);
}

Reply me(const Shared& s, R r) {
    std::lock_guard lk(s->mutex);
    Account* a = s->bearer(r);
    if (!a) return message(401, "Authentication required");
    // The nested braces become JSON objects only because each entry is a pair that begins with a
    // string; one entry of another shape would turn the list into an array.
    return json_reply(200, Json{{"data",
                                 {{"id", a->id},
                                  {"email", a->email},
                                  {"name", a->name},
                                  {"is_active", true},
                                  {"is_verified", true},
                                  {"is_platform_admin", false},
                                  {"is_orvik_admin", false},
                                  {"custom_rate_limit_per_minute", nullptr},
                                  {"created_at", iso_time(a->created_at)},
                                  {"last_login", iso_time_or_null(a->last_login)},
                                  {"totp_enabled", a->totp_secret.has_value()},
                                  {"password_set_at", iso_time_or_null(a->password_set_at)},
                                  {"must_set_password", a->must_set_password}}}});
}

constexpr Route<DemoBox::State> kRoutes[] = {
    {"GET", "/v1/auth/capabilities", auth_capabilities},
    {"POST", "/v1/auth/identify", identify},
    {"POST", "/v1/auth/password/verify", verify_password},
    {"POST", "/v1/auth/otp/request", request_code},
    {"POST", "/v1/auth/otp/verify", verify_code},
    {"POST", "/v1/auth/totp/verify", verify_totp},
    {"POST", "/v1/auth/refresh", refresh},
    {"POST", "/v1/auth/oidc/start", start_directory},
    {"GET", "/demo/directory", directory_page},
    {"GET", "/demo/directory/approve", approve_directory},
    {"GET", "/demo/directory/cancel", cancel_directory},
    {"GET", "/demo/directory/done", directory_done},
    {"GET", "/v1/auth/oidc/result", directory_result},
    {"GET", "/v1/auth/enrolment", enrolment},
    {"POST", "/v1/auth/enrolment/complete", complete_enrolment},
    {"POST", "/v1/auth/logout", logout_here},
    {"POST", "/v1/auth/logout-all", logout_everywhere},
    {"POST", "/v1/me/password", change_password},
    {"GET", "/v1/me", me},
};

}  // namespace

// Each server gets the same state, so an account or token made through one works on the others.
void DemoBox::install(BoxDouble& box) {
    install_routes<State>(box, state_, kRoutes);
    console_->install(box);
    tools_->install(box);
}

}  // namespace orvik::devbox

/*
 * Answers the signed-in console requests for usage, leaderboard, API keys and two-factor set-up
 * from one in-memory state. Handlers first resolve the caller through the account_of callback,
 * then lock the state's mutex and read or change it. Usage figures are not stored: they are
 * computed from a hash of user, day and model, so the usage view and the leaderboard agree.
 * Creating a key records its digest, which api_key_user later looks up to accept the key on other
 * endpoints. Two-factor set-up takes two calls in order: enrolling leaves a pending secret, and
 * confirming a code hands that secret to the turn_on_totp callback.
 */
#include "demo_console.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include "demo.hpp"
#include "demo_http.hpp"

namespace orvik::devbox {
namespace {

using orvik::testing::BoxDouble;
using orvik::testing::RecordedRequest;
using orvik::testing::Reply;

constexpr std::int64_t kDay = 86400;
constexpr std::uint32_t kDefaultDays = 30;  // the window when the app names none
// Both ends of the window are checked in window(), and the 365 also bounds how many days one usage
// request computes. The refusal sentences spell this limit out, as they do the key name limits and
// the key count, so a changed constant needs its text changed too.
constexpr std::uint32_t kMaxDays = 365;
constexpr std::size_t kMinKeyName = 3;
constexpr std::size_t kMaxKeyName = 64;
// 730 days, counted from the moment of creation.
constexpr std::int64_t kMaxKeyLife = 2 * 365 * kDay;
constexpr std::size_t kMaxKeys = 50;     // per account, revoked ones included
constexpr std::size_t kTotpTries = 5;    // wrong codes per enrolment
constexpr std::size_t kMaxBody = 64 * 1024;
// Models the demo chat offers too (chat_demo.cpp), so the figures name models the app lists.
constexpr const char* kModels[] = {"dizadado/orvik-swift", "dizadado/orvik-large"};

// The app shows an error reply's text as it came: one plain sentence.
Reply sentence(int status, const std::string& text) { return Reply::text(status, text); }
// A refusal of the account service, named by its code beside the sentence: replies that may
// carry a secret (a new key, a two-factor seed) reach the app by the code alone.
Reply refusal(int status, const std::string& code, const std::string& text) {
    return json_reply(status, Json{{"error", Json{{"code", code}, {"message", text}}}});
}
Reply signed_out() { return sentence(401, "Sign in again to continue."); }

// Twenty bytes are 160 bits, which split evenly into 32 base32 characters, so nothing is left over
// at the end and no padding is needed. Another byte count that is not a multiple of five would
// drop its last bits here.
std::string base32_secret() {
    unsigned char b[20];
    RAND_bytes(b, sizeof b);
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char c : b) {
        buffer = (buffer << 8) | c;
        bits += 8;
        // Takes the top five unread bits each time. After the first byte one character goes out
        // and 3 bits stay; the second byte makes 11 bits, giving two characters and 1 bit left.
        // Older bits shift out of the top of the buffer, which does no harm because the mask reads
        // only the five wanted.
        while (bits >= 5) {
            out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    return out;
}

// Takes a count of whole days since 1 January 1970, not seconds, and gives the UTC date: day 1 is
// "1970-01-02".
std::string iso_date(std::int64_t day) {
    std::time_t t = static_cast<std::time_t>(day * kDay);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// "2026-03-05T12:00:00.000Z", "…+01:00" or "2026-03-05": Unix seconds, or none.
std::optional<std::int64_t> parse_time(const std::string& s) {
    int y, mo, d, h = 0, mi = 0, sec = 0, n = 0;
    // %n stores how many characters were read and is not part of sscanf's count. Requiring 10
    // enforces the full width, so "2026-3-05" stops at 9 and is refused.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) != 3 || n != 10) return std::nullopt;
    std::size_t i = 10;
    std::int64_t offset = 0;
    if (i < s.size()) {
        int m = 0;
        if ((s[i] != 'T' && s[i] != ' ') || std::sscanf(s.c_str() + i + 1, "%2d:%2d:%2d%n", &h, &mi, &sec, &m) != 3 || m != 8)
            return std::nullopt;
        i += 9;
        if (i < s.size() && s[i] == '.') {
            ++i;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        }
        // A time without a zone is read as UTC, the same as one with Z, because the offset stays
        // zero.
        if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
            ++i;
        } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            int oh, om, k = 0;
            if (std::sscanf(s.c_str() + i + 1, "%2d:%2d%n", &oh, &om, &k) != 2 || k != 5) return std::nullopt;
            // Seconds east of UTC, subtracted at the end: "2026-03-05T12:00:00+01:00" has offset
            // 3600 and becomes 11:00:00 UTC.
            offset = (s[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
            i += 6;
        }
        // Anything left after the zone makes the whole text invalid instead of being ignored.
        if (i != s.size()) return std::nullopt;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    std::time_t t = timegm(&tm);
    std::tm back{};
    gmtime_r(&t, &back);
    // timegm normalises an impossible date instead of failing: 31 February 2026 turns into 3
    // March, and the day 3 no longer matches the 31 that was asked for.
    if (back.tm_mday != d) return std::nullopt;  // 31 February and the like
    return static_cast<std::int64_t>(t) - offset;
}

// Xors in each byte and then multiplies, in the FNV-1a manner, wrapping at 64 bits. The result
// depends on the text alone, so an account keeps the same figures and seeded key prefixes after a
// restart; changing either constant changes them all. It is not meant for secrets, which go
// through key_digest.
std::uint64_t fnv(const std::string& s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The query's `days`: none when absent; false when it is not a number that fits.
struct Days {
    bool ok = true;
    std::optional<std::uint32_t> value;
};

// Scans the pairs between ampersands and ignores other names. When `days` appears twice the last
// valid one counts, but one malformed value fails the whole query at once.
Days query_days(const RecordedRequest& r) {
    Days out;
    std::string q = r.query();
    std::size_t pos = 0;
    while (!q.empty() && pos <= q.size()) {
        std::size_t amp = q.find('&', pos);
        std::string pair = q.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        if (pair.rfind("days=", 0) == 0) {
            std::string v = pair.substr(5);
            // The cap of ten digits keeps stoull from throwing on a huge number. Ten digits can
            // still exceed 32 bits, as 9999999999 does, so the value is compared again before it
            // is narrowed.
            if (v.empty() || v.size() > 10 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return Days{false, std::nullopt};
            std::uint64_t n = std::stoull(v);
            if (n > 0xFFFFFFFFull) return Days{false, std::nullopt};
            out.value = static_cast<std::uint32_t>(n);
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return out;
}

// Sums of requests and tokens, zero at the start, so a day or model without use can be added like
// any other.
struct Figures {
    std::int64_t requests = 0;
    std::int64_t input = 0;
    std::int64_t output = 0;
    void add(const Figures& f) {
        requests += f.requests;
        input += f.input;
        output += f.output;
    }
};

// Holds what the key list shows, never the whole key. An empty `expires` means the key does not
// run out, and an empty `last_used` means it has not been used yet.
struct ApiKey {
    std::string id;
    std::string name;
    std::string prefix;
    bool active = true;
    std::int64_t created = 0;
    std::optional<std::int64_t> expires;
    std::optional<std::int64_t> last_used;
};

// The SHA-256 of a key, as kept in place of the key itself.
std::string key_digest(const std::string& key) {
    // The result is the raw 32 bytes, not hex. It may contain zero bytes, so the string is built
    // with an explicit length; it serves only as a map key and is not fit for printing.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(key.data(), key.size(), md, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(md), n);
}

// A secret waiting for its first correct code. It has no effect on sign-in until confirm_totp
// passes it on, and `failures` counts wrong codes against this secret alone.
struct Enrolment {
    std::string secret;
    std::size_t failures = 0;
};

}  // namespace

// Shared by the handlers of the boxes it is installed on. The maps are read and changed only with
// `mutex` held; the methods below do not lock for themselves, so their callers must.
struct ConsoleDemo::State {
    Options options;
    std::mutex mutex;
    std::map<std::string, std::vector<ApiKey>> keys;            // by user id, newest first
    std::map<std::string, Enrolment> enrolments;                // by user id
    // The keys handed out whole, by the SHA-256 of the whole key: user id and key id. (The
    // seeded keys are not there: nobody ever saw them whole.)
    std::map<std::string, std::pair<std::string, std::string>> issued;

    std::int64_t now() const { return now_seconds(options.now); }
    void say(const std::string& line) const { say_line(options.say, line); }

    // One account's use of one model on one day: a steady pattern of its own, quieter at the
    // weekend, with now and then a day off; today only as far as the day has gone.
    Figures day_figures(const std::string& user, std::int64_t day, int model, std::int64_t t) const {
        Figures f;
        std::uint64_t who = fnv(user);
        std::uint64_t h = fnv(user + ":" + std::to_string(day) + ":" + std::to_string(model));
        // Day 0 gives 11 % 7 = 4, Thursday. Adding 11 also keeps the result from going negative
        // for days before 1970.
        int weekday = static_cast<int>(((day % 7) + 11) % 7);  // 0 = Sunday (1 January 1970 was a Thursday)
        bool weekend = weekday == 0 || weekday == 6;
        // A model rests on about one day in nine. The hash includes the model, so the two usually
        // rest on different days.
        if (h % 9 == 0) return f;
        std::int64_t base = 18 + static_cast<std::int64_t>(who % 40);
        double share = model == 0 ? 0.7 : 0.3;
        // Between 0.6 and 1.399. The jitter and the two token rates use different bits of the
        // hash, so they vary separately.
        double jitter = 0.6 + static_cast<double>((h >> 8) % 800) / 1000.0;
        double scale = (weekend ? 0.2 : 1.0) * share * jitter;
        std::int64_t today = t / kDay;
        if (day == today) scale *= static_cast<double>(t % kDay) / kDay;
        // Truncated to whole requests. With base 40, model 0 and jitter 0.8, a weekday gives 40 ×
        // 0.56 = 22.4, so 22; a weekend day gives 4.48, so 4; the same weekday seen at noon UTC
        // gives 11.
        f.requests = static_cast<std::int64_t>(base * scale);
        std::int64_t in_per = (model == 0 ? 420 : 900) + static_cast<std::int64_t>((h >> 20) % 700);
        std::int64_t out_per = (model == 0 ? 180 : 420) + static_cast<std::int64_t>((h >> 32) % 400);
        // Tokens are multiples of the truncated request count, so a day without requests cannot
        // show tokens.
        f.input = f.requests * in_per;
        f.output = f.requests * out_per;
        return f;
    }

    // Reads the clock once, so the daily rows and the totals describe the same moment even if
    // midnight passes meanwhile.
    Json usage(const std::string& user, std::uint32_t days) const {
        std::int64_t t = now();
        std::int64_t today = t / kDay;
        Figures total;
        Figures per_model[2];
        Json daily = Json::array();
        // The window includes today: 30 days run from today - 29 to today. Days without use still
        // get a row, so `daily` has exactly `days` entries in date order.
        for (std::int64_t day = today - days + 1; day <= today; ++day) {
            Figures d;
            for (int m = 0; m < 2; ++m) {
                Figures f = day_figures(user, day, m, t);
                per_model[m].add(f);
                d.add(f);
            }
            total.add(d);
            daily.push_back(Json{{"date", iso_date(day)},
                                 {"requests", d.requests},
                                 {"input_tokens", d.input},
                                 {"output_tokens", d.output},
                                 {"tokens", d.input + d.output}});
        }
        Json models = Json::array();
        int order[2] = {0, 1};
        // The model with more tokens comes first; on a tie the order of kModels stays.
        if (per_model[1].input + per_model[1].output > per_model[0].input + per_model[0].output) std::swap(order[0], order[1]);
        for (int m : order) {
            // Unlike the daily rows, a model without requests in the window is left out.
            if (per_model[m].requests == 0) continue;
            models.push_back(Json{{"model", kModels[m]},
                                  {"requests", per_model[m].requests},
                                  {"input_tokens", per_model[m].input},
                                  {"output_tokens", per_model[m].output},
                                  {"tokens", per_model[m].input + per_model[m].output}});
        }
        return Json{{"range_days", days},
                    {"total_requests", total.requests},
                    {"total_tokens", total.input + total.output},
                    {"input_tokens", total.input},
                    {"output_tokens", total.output},
                    {"daily", std::move(daily)},
                    {"models", std::move(models)}};
    }

    // The totals of usage() without the daily rows. Both sum day_figures over the same days, and
    // must go on doing so for an account's leaderboard row to match its usage page.
    Figures window(const std::string& user, std::uint32_t days) const {
        std::int64_t t = now();
        std::int64_t today = t / kDay;
        Figures total;
        for (std::int64_t day = today - days + 1; day <= today; ++day)
            for (int m = 0; m < 2; ++m) total.add(day_figures(user, day, m, t));
        return total;
    }

    // Reach the key lists through here, not through `keys` directly: the first call for a user
    // seeds three sample keys, and a lookup that went around it would find none. The returned
    // reference stays valid while other users are added, since std::map does not move its values,
    // but use it only under the lock.
    std::vector<ApiKey>& keys_of(const std::string& user) {
        auto [it, fresh] = keys.try_emplace(user);
        if (fresh) {
            std::int64_t t = now();
            std::uint64_t h = fnv(user);
            auto prefix = [&](int i) {
                char buf[8];
                // Each seeded key takes its own 16 bits of the user's hash as four hex digits, so
                // the prefixes are the same on each start while the ids are random.
                std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>((h >> (16 * i)) & 0xffff));
                return std::string("sk-orvik-") + buf;
            };
            // Seeded newest first, at 9, 21 and 28 days old, to match the order create_key keeps.
            // This one expires 90 days after its creation.
            it->second.push_back(ApiKey{"key_" + random_hex(6), "CI pipeline", prefix(0), true, t - 9 * kDay,
                                        t + 81 * kDay, t - 26 * 3600});
            it->second.push_back(ApiKey{"key_" + random_hex(6), "Laptop scripts", prefix(1), true, t - 21 * kDay,
                                        std::nullopt, t - 2 * 3600});
            it->second.push_back(ApiKey{"key_" + random_hex(6), "Old notebook", prefix(2), false, t - 28 * kDay,
                                        std::nullopt, t - 20 * kDay});
        }
        return it->second;
    }

    // `is_active` reports only whether the key was revoked. A key past its expiry still shows as
    // active here, beside an `expires_at` in the past, though api_key_user refuses it.
    static Json key_json(const ApiKey& k, const std::string& user) {
        return Json{{"id", k.id},           {"user_id", user},          {"name", k.name},
                    {"prefix", k.prefix},   {"is_active", k.active},    {"created_at", iso_time(k.created)},
                    {"expires_at", iso_time_or_null(k.expires)}, {"last_used_at", iso_time_or_null(k.last_used)}};
    }
};

ConsoleDemo::ConsoleDemo(Options options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }

ConsoleDemo::~ConsoleDemo() = default;

namespace {

using R = const RecordedRequest&;
using Shared = std::shared_ptr<ConsoleDemo::State>;
using State = ConsoleDemo::State;
using Account = ConsoleDemo::Account;

// Without an account_of callback nobody counts as signed in, and the handlers answer 401. The
// callback reaches into the sign-in side, so the handlers call this before they take the state's
// lock.
std::optional<Account> account(const Shared& s, R r) {
    return s->options.account_of ? s->options.account_of(r) : std::nullopt;
}

// The window of a usage request: the days asked for, else the demo box's own choice.
std::optional<std::uint32_t> window(R r) {
    // A malformed number and one out of range end the same way: absent gives 30, while 0, 366 and
    // "abc" give none and so a 400.
    Days days = query_days(r);
    if (!days.ok) return std::nullopt;
    std::uint32_t n = days.value.value_or(kDefaultDays);
    if (n < 1 || n > kMaxDays) return std::nullopt;
    return n;
}

Reply usage(const Shared& s, R r) {
    auto a = account(s, r);
    if (!a) return signed_out();
    auto days = window(r);
    if (!days) return sentence(400, "Choose a window of 1 to 365 days.");
    std::lock_guard lk(s->mutex);
    return json_reply(200, Json{{"data", s->usage(a->id, *days)}});
}

Reply leaderboard(const Shared& s, R r) {
    auto a = account(s, r);
    if (!a) return signed_out();
    auto days = window(r);
    if (!days) return sentence(400, "Choose a window of 1 to 365 days.");
    // Fetched before locking, for the same reason as the account. `rows` points into this vector,
    // so it must stay alive and unchanged until the reply is built.
    std::vector<Account> all = s->options.accounts ? s->options.accounts() : std::vector<Account>{*a};
    std::lock_guard lk(s->mutex);
    std::vector<std::pair<Figures, const Account*>> rows;
    for (const auto& other : all) rows.emplace_back(s->window(other.id, *days), &other);
    // Most tokens first; accounts with equal totals keep the order the callback gave them.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
        return x.first.input + x.first.output > y.first.input + y.first.output;
    });
    Json top = Json::array();
    // Only the first ten are sent, so a caller ranked lower does not appear and no row has
    // `is_you` set.
    for (std::size_t i = 0; i < rows.size() && i < 10; ++i) {
        const auto& [f, who] = rows[i];
        top.push_back(Json{{"user_id", who->id},
                           {"email", who->email},
                           {"request_count", f.requests},
                           {"input_tokens", f.input},
                           {"output_tokens", f.output},
                           {"total_tokens", f.input + f.output},
                           {"is_you", who->id == a->id}});
    }
    return json_reply(200, Json{{"data", {{"range_days", *days}, {"top_users", std::move(top)}}}});
}

Reply list_keys(const Shared& s, R r) {
    auto a = account(s, r);
    if (!a) return signed_out();
    std::lock_guard lk(s->mutex);
    Json list = Json::array();
    for (const auto& k : s->keys_of(a->id)) list.push_back(State::key_json(k, a->id));
    return json_reply(200, Json{{"data", std::move(list)}});
}

Reply create_key(const Shared& s, R r) {
    auto a = account(s, r);
    if (!a) return signed_out();
    auto b = body_object(r, kMaxBody);
    if (!b) return sentence(400, "Send the key's name as JSON.");
    auto name_it = b->find("name");
    if (name_it == b->end() || !name_it->is_string()) return refusal(400, "invalid_name", "Name is required.");
    std::string name = name_it->get<std::string>();
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    // find_first_not_of gives npos for a name that was all blanks, and the min turns that into
    // erasing nothing. Trimming comes before the length checks, so "  ab " counts as 2 and is too
    // short.
    name.erase(0, std::min(name.size(), name.find_first_not_of(" \t\r\n")));
    if (name.empty()) return refusal(400, "invalid_name", "Name is required.");
    // Lengths are in bytes, so an accented letter in UTF-8 counts as two or more.
    if (name.size() < kMinKeyName) return refusal(400, "name_too_short", "Name must be at least 3 characters.");
    if (name.size() > kMaxKeyName) return refusal(400, "name_too_long", "Name must be at most 64 characters.");
    std::lock_guard lk(s->mutex);
    std::int64_t t = s->now();
    std::optional<std::int64_t> expires;
    // A null expiry means the same as none at all: the key does not run out.
    if (auto e = b->find("expires_at"); e != b->end() && !e->is_null()) {
        if (!e->is_string()) return refusal(400, "invalid_expires_at", "That expiry date is not valid.");
        expires = parse_time(e->get<std::string>());
        if (!expires) return refusal(400, "invalid_expires_at", "That expiry date is not valid.");
        // An expiry equal to the current second is refused too, matching api_key_user, which
        // treats such a key as already expired.
        if (*expires <= t) return refusal(400, "expires_at_in_past", "The expiry must be in the future.");
        if (*expires > t + kMaxKeyLife) return refusal(400, "expires_at_too_far", "That expiry is too far in the future.");
    }
    auto& list = s->keys_of(a->id);
    if (list.size() >= kMaxKeys) return refusal(409, "api_key_limit_reached", "You have 50 keys already. Revoke one you no longer use.");
    std::string secret = random_hex(20);
    ApiKey k{"key_" + random_hex(6), name, "sk-orvik-" + secret.substr(0, 4), true, t, expires, std::nullopt};
    // Only the digest is kept, with the owner and the key's id. This entry is what makes the key
    // usable; without it the key would be listed but never accepted.
    s->issued[key_digest("sk-orvik-" + secret)] = {a->id, k.id};
    // Goes in front to keep the list newest first.
    list.insert(list.begin(), k);
    Json data = State::key_json(k, a->id);
    data["full_api_key"] = "sk-orvik-" + secret;
    // The whole key is in the reply alone: the console names its prefix.
    s->say("[demo] " + a->email + " created the API key \"" + name + "\" (" + k.prefix + "…)");
    return json_reply(201, Json{{"data", std::move(data)}});
}

Reply revoke_key(const Shared& s, R r) {
    auto a = account(s, r);
    if (!a) return signed_out();
    // What follows the fixed path is the key's id. The text must equal the path in kRoutes, or the
    // cut falls in the wrong place.
    std::string id = r.path().substr(std::string("/v1/me/api-keys/").size());
    std::lock_guard lk(s->mutex);
    auto& list = s->keys_of(a->id);
    // Searches the caller's own list only, so the id of another account's key gets the same 404 as
    // an unknown one.
    auto it = std::find_if(list.begin(), list.end(), [&](const ApiKey& k) { return k.id == id; });
    if (it == list.end()) return sentence(404, "API key not found.");
    if (!it->active) return sentence(409, "API key is already revoked.");
    // The entry stays in the list, which lets a second revoke be told apart with 409 and makes
    // api_key_user refuse the key from now on.
    it->active = false;
    s->say("[demo] " + a->email + " revoked the API key \"" + it->name + "\" (" + it->prefix + "…)");
    return Reply::empty(204);
}

Reply enroll_totp(const Shared& s, R r) {
    auto a = account(s, r);
    if (!a) return signed_out();
    if (a->totp_enabled) return refusal(409, "totp_already_enabled", "Two-factor authentication is already enabled.");
    if (!a->totp_required) return sentence(403, "Two-factor set-up is not required for this account.");
    std::lock_guard lk(s->mutex);
    std::string secret = base32_secret();
    // Replaces a pending enrolment, if there is one: the earlier secret stops working and the
    // count of wrong codes starts again at zero.
    s->enrolments[a->id] = Enrolment{secret, 0};
    // The parameters tell the authenticator app how to compute its codes and must agree with
    // totp_code: SHA-1, six digits, 30-second steps.
    std::string uri = "otpauth://totp/" + pct_encode("Orvik Demo:" + a->email) + "?secret=" + secret +
                      "&issuer=" + pct_encode("Orvik Demo") + "&algorithm=SHA1&digits=6&period=30";
    s->say("[demo] two-factor set-up for " + a->email + ": secret " + secret + " (code now: " +
           totp_code(secret, s->now()) + ")");
    return json_reply(200, Json{{"secret", secret}, {"otpauth_uri", uri}});
}

Reply confirm_totp(const Shared& s, R r) {
    auto a = account(s, r);
    if (!a) return signed_out();
    auto b = body_object(r, kMaxBody);
    // The empty iterator only gives the variable a value when there is no body; the next line
    // tests `b` first and so never reads it.
    auto code_it = b ? b->find("code") : Json::iterator{};
    if (!b || code_it == b->end() || !code_it->is_string()) return sentence(400, "Enter the 6-digit code.");
    std::string code = code_it->get<std::string>();
    std::vector<std::string> codes;
    // Declared outside the locked block so that the secret and the codes outlive the lock.
    std::optional<std::string> turned_on;
    {
        std::lock_guard lk(s->mutex);
        auto it = s->enrolments.find(a->id);
        if (it == s->enrolments.end()) return refusal(400, "no_pending_enrollment", "No pending enrollment. Please start again.");
        std::int64_t t = s->now();
        bool ok = false;
        // Accepts the previous, current and next 30-second step, to allow for slow typing and
        // clocks slightly apart. At Unix time 100 the tried times are 70, 100 and 130, which fall
        // in steps 2, 3 and 4.
        for (int step = -1; step <= 1; ++step) ok = ok || totp_code(it->second.secret, t + step * 30) == code;
        if (!ok) {
            // The fifth wrong code drops the enrolment, and its secret with it. A later confirm,
            // even with a correct code, then finds nothing pending until the user enrols again.
            if (++it->second.failures >= kTotpTries) {
                s->enrolments.erase(it);
                return refusal(429, "too_many_attempts", "Too many wrong codes. Start the set-up again.");
            }
            return refusal(400, "invalid_code", "Incorrect code. Please try again.");
        }
        // Copied out first, because erasing the enrolment destroys its string.
        std::string secret = it->second.secret;
        // Erased under the same lock that checked the code, so of two confirms arriving together
        // only one succeeds; the other gets the no-pending reply.
        s->enrolments.erase(it);
        // Eight one-time set-up results that this state does not keep: they go to the callback and
        // into the reply.
        for (int i = 0; i < 8; ++i) codes.push_back(random_hex(2) + "-" + random_hex(2) + "-" + random_hex(2));
        turned_on = std::move(secret);
    }
    // The sign-in side has its own lock: never taken while this one is held.
    if (s->options.turn_on_totp) s->options.turn_on_totp(a->email, *turned_on, codes);
    s->say("[demo] " + a->email + " turned two-factor sign-in on");
    return json_reply(200, Json{{"recovery_codes", codes}});
}

constexpr Route<ConsoleDemo::State> kRoutes[] = {
    {"GET", "/v1/me/usage", usage},
    {"GET", "/v1/me/leaderboard", leaderboard},
    {"GET", "/v1/me/api-keys", list_keys},
    {"POST", "/v1/me/api-keys", create_key},
    {"DELETE", "/v1/me/api-keys/", revoke_key, true},
    {"POST", "/v1/me/totp/enroll", enroll_totp},
    {"POST", "/v1/me/totp/confirm", confirm_totp},
};

}  // namespace

// Hands over the shared state instead of making a new one, so a key created through one box is
// listed and accepted through the others.
void ConsoleDemo::install(BoxDouble& box) { install_routes<State>(box, state_, kRoutes); }

std::optional<std::string> ConsoleDemo::api_key_user(const RecordedRequest& request) {
    // "Authorization: Bearer <key>", or "x-api-key: <key>" as the Anthropic SDK sends it.
    std::string key;
    // A Bearer value takes precedence and x-api-key is then not looked at. An Authorization header
    // of another scheme falls through to x-api-key.
    if (auto h = request.header("Authorization"); h && h->rfind("Bearer ", 0) == 0)
        key = h->substr(7);
    else if (auto k = request.header("x-api-key"))
        key = *k;
    // Turns away access tokens and missing keys before any hashing or locking.
    if (!key.starts_with("sk-orvik-")) return std::nullopt;
    std::lock_guard lk(state_->mutex);
    auto found = state_->issued.find(key_digest(key));
    if (found == state_->issued.end()) return std::nullopt;
    // References into `issued`, which is not changed before the return, where the user id is
    // copied out.
    const auto& [user, id] = found->second;
    auto& list = state_->keys_of(user);
    auto k = std::find_if(list.begin(), list.end(), [&](const ApiKey& x) { return x.id == id; });
    std::int64_t t = state_->now();
    // Revocation and expiry are checked here on each request, because the `issued` entry itself is
    // never removed. A key stops working in the very second of its expiry.
    if (k == list.end() || !k->active || (k->expires && *k->expires <= t)) return std::nullopt;
    // Set only for an accepted key, so refused attempts do not change the last use shown in the
    // key list.
    k->last_used = t;
    return user;
}

}  // namespace orvik::devbox

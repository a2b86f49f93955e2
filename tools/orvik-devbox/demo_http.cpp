/*
 * Turns values into the JSON, hex, time and percent-coded text that the demo box's routes
 * exchange, and reads such forms back out of requests. The functions keep no state between calls.
 * The request readers return an empty optional for input they cannot use, so the calling handler
 * chooses the error reply.
 */
#include "demo_http.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace orvik::devbox {

using orvik::testing::RecordedRequest;
using orvik::testing::Reply;

Reply json_reply(int status, const Json& body) { return Reply::json(status, body.dump()); }

Reply message(int status, const std::string& text) { return json_reply(status, Json{{"message", text}}); }

// The size is checked before parsing, so an oversized body costs no parse. With the exceptions
// argument false, bad JSON yields a discarded value instead of a throw; arrays and bare values are
// refused as well.
std::optional<Json> body_object(const RecordedRequest& r, std::size_t max_bytes) {
    if (r.body.size() > max_bytes) return std::nullopt;
    Json j = Json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

std::optional<std::string> text_member(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// tolower is undefined for negative values, so the lambda takes the byte as unsigned char.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> b(bytes);
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    static const char* digits = "0123456789abcdef";
    std::string out;
    // High half first: the byte 0x2f becomes "2f".
    for (unsigned char c : b) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string iso_time(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

Json iso_time_or_null(const std::optional<std::int64_t>& unix_seconds) {
    return unix_seconds ? Json(iso_time(*unix_seconds)) : Json(nullptr);
}

namespace {
// -1 marks a character that is no hex digit; pct_decode tests for it before combining two digits.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string pct_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text: "%2F" becomes 2 * 16 + 15 = 47, which is "/",
        // while a trailing "%2" is copied through.
        if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
            i += 2;
        } else if (plus_is_space && s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string pct_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// The name is compared undecoded and the value is decoded. For key "b", "a=1&b=x+y" skips the
// first pair and gives "x y"; a bare "b" gives an empty text rather than none.
std::optional<std::string> query_value(const std::string& query, const std::string& key) {
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == key) return eq == std::string::npos ? "" : pct_decode(pair.substr(eq + 1), true);
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return std::nullopt;
}

std::int64_t now_seconds(const std::function<std::int64_t()>& now) {
    if (now) return now();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void say_line(const std::function<void(const std::string&)>& say, const std::string& line) {
    if (say) {
        say(line);
    } else {
        std::printf("%s\n", line.c_str());
        // Flushed so that the line shows at once even when the output goes to a pipe or a file.
        std::fflush(stdout);
    }
}

}  // namespace orvik::devbox

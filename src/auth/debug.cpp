#include "auth/debug.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "auth/state.hpp"
#include "core/env.hpp"
#include "core/log.hpp"

namespace orvik::auth {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the valid UTF-8 sequence starting at s[i], and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {c, len};
}

// Trims Unicode white space (not only ASCII) at both ends of a valid UTF-8 text.
std::string_view trim_white_space(std::string_view s) {
    while (!s.empty()) {
        auto [c, len] = decode_at(s, 0);
        if (!is_white_space(c)) break;
        s.remove_prefix(std::min(len, s.size()));
    }
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(decode_at(s, start).first)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

}  // namespace

std::uint64_t parse_refresh_skew(const std::optional<std::string>& raw) {
    if (!raw) return kDefaultRefreshSkew;
    std::string_view digits = trim_white_space(*raw);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return kDefaultRefreshSkew;
    std::uint64_t value = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (char c : digits) {
        if (c < '0' || c > '9') return kDefaultRefreshSkew;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (max - d) / 10) return kDefaultRefreshSkew;
        value = value * 10 + d;
    }
    return value == 0 ? kDefaultRefreshSkew : value;
}

bool parse_debug_flag(const std::optional<std::string>& raw) {
    if (!raw) return false;
    std::string_view text = trim_white_space(*raw);
    return !(text.empty() || text == "0" || text == "no" || text == "false");
}

bool auth_debug_enabled() {
    static const bool enabled = parse_debug_flag(env::get("ORVIK_AUTH_DEBUG"));
    return enabled;
}

std::uint64_t refresh_skew_seconds() {
    static const std::uint64_t skew = [] {
        std::uint64_t value = parse_refresh_skew(env::get("ORVIK_AUTH_REFRESH_SKEW_SECONDS"));
        auth_trace([&] { return "refresh skew resolved to " + std::to_string(value) + "s"; });
        return value;
    }();
    return skew;
}

void auth_trace(std::string_view text) {
    if (!auth_debug_enabled()) return;
    std::string line = "[auth-trace t=" + std::to_string(unix_now_secs()) + "] ";
    line += text;
    log::line(line);
}

void auth_log(std::string_view text) { log::line(text); }

namespace {
std::mutex& debug_mutex() {
    static std::mutex m;
    return m;
}
AuthDebugState& debug_state() {
    static AuthDebugState s;
    return s;
}
}  // namespace

std::unique_lock<std::mutex> lock_auth_debug() { return std::unique_lock(debug_mutex()); }

void unlock_auth_debug(std::unique_lock<std::mutex>& held) { held.unlock(); }

AuthDebugState& auth_debug_state(const std::unique_lock<std::mutex>&) { return debug_state(); }

}  // namespace orvik::auth

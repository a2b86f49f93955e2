/*
 * Resolves two environment settings, writes the sign-in log lines and guards the process-wide
 * refresh diagnostics with a mutex. The parsers work only on the text they are given; the getters
 * cache their result in a static. Resolving the skew writes a trace line and so resolves the debug
 * flag too, which must therefore never depend on the skew.
 */
#include "auth/debug.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "auth/state.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace orvik::auth {
namespace {

}  // namespace

// Takes decimal digits with at most one leading plus. Everything else, zero and overflow included,
// falls back to the default: "+90" gives 90, while "-5", "1.5" and "0" give 450.
std::uint64_t parse_refresh_skew(const std::optional<std::string>& raw) {
    if (!raw) return kDefaultRefreshSkew;
    std::string trimmed = text::trim_unicode(*raw);
    std::string_view digits = trimmed;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return kDefaultRefreshSkew;
    std::uint64_t value = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (char c : digits) {
        if (c < '0' || c > '9') return kDefaultRefreshSkew;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. At
        // 1844674407370955161 a further digit 5 still fits exactly, and a 6 is refused.
        if (value > (max - d) / 10) return kDefaultRefreshSkew;
        value = value * 10 + d;
    }
    return value == 0 ? kDefaultRefreshSkew : value;
}

bool parse_debug_flag(const std::optional<std::string>& raw) {
    if (!raw) return false;
    std::string trimmed = text::trim_unicode(*raw);
    std::string_view text = trimmed;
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

// The guard is asked for but not inspected; the caller must still hold it for as long as it uses
// the reference.
AuthDebugState& auth_debug_state(const std::unique_lock<std::mutex>&) { return debug_state(); }

}  // namespace orvik::auth

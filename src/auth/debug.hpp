#pragma once
// The refresh skew, the auth debug flag and its trace lines, and the refresh diagnostics.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvik::auth {

constexpr std::uint64_t kDefaultRefreshSkew = 450;

// The parsing rules behind the two once-read variables (nullopt: unset or not UTF-8).
std::uint64_t parse_refresh_skew(const std::optional<std::string>& raw);
bool parse_debug_flag(const std::optional<std::string>& raw);

// ORVIK_AUTH_REFRESH_SKEW_SECONDS and ORVIK_AUTH_DEBUG, each read once per process.
std::uint64_t refresh_skew_seconds();
bool auth_debug_enabled();

// "[auth-trace t={}] {}" on standard error while the debug flag is on.
void auth_trace(std::string_view text);
// The same, but the text is only built when the flag is on.
template <typename Make>
    requires std::is_invocable_r_v<std::string, Make>
void auth_trace(Make&& make) {
    if (auth_debug_enabled()) auth_trace(std::string_view(std::forward<Make>(make)()));
}

// "[auth] …" lines: always written.
void auth_log(std::string_view text);

struct AuthDebugState {
    std::optional<std::uint64_t> last_refresh_at;
    std::optional<std::uint64_t> last_refresh_error_at;
    std::optional<std::string> last_refresh_error;
    std::optional<std::string> last_signout_reason;
    std::optional<std::uint64_t> last_signout_at;
    std::uint64_t refresh_count = 0;
};

// Process-wide; taken briefly and always after the AuthState lock, and given back with
// unlock_auth_debug as soon as the fields are read or written.
std::unique_lock<std::mutex> lock_auth_debug();
void unlock_auth_debug(std::unique_lock<std::mutex>& held);
AuthDebugState& auth_debug_state(const std::unique_lock<std::mutex>& held);

}  // namespace orvik::auth

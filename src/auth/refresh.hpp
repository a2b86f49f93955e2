#pragma once
// Keeping the session usable: refresh with the box, the fresh access token every box request
// uses, and the diagnostics around it.
#include <cstdint>
#include <optional>
#include <string>

#include "auth/replies.hpp"
#include "auth/state.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace orvik::auth {

// The session as the page sees it: user, seconds left, must_set_password false.
std::optional<SessionGrant> session_snapshot(const AuthData& data);

// Renews the held session with the box (or with new mock tokens). The caller holds the lock.
Result<LoginOutcome> refresh_session(AuthData& data);

// The access token for a box request, refreshed first when due; none without a session or
// after the box rejected the refresh token (the user is then signed out).
std::optional<std::string> fresh_access_token(AuthState& state);
// fresh_access_token or "unauthorized" "Authentication required".
Result<std::string> require_access_token(AuthState& state);

// The body of auth_ensure_fresh.
std::optional<SessionGrant> ensure_fresh(AuthState& state);

// The refresh diagnostics the page shows (auth_debug_snapshot).
struct AuthDebugSnapshot {
    bool has_session = false;
    std::uint64_t expires_in = 0;
    std::uint64_t refresh_skew_seconds = 0;
    std::optional<std::uint64_t> last_refresh_at;
    std::optional<std::uint64_t> last_refresh_error_at;
    std::optional<std::string> last_refresh_error;
    std::optional<std::string> last_signout_reason;
    std::optional<std::uint64_t> last_signout_at;
    std::uint64_t refresh_count = 0;
    bool debug_enabled = false;
};

constexpr auto record_table(records::Of<AuthDebugSnapshot>) {
    using R = AuthDebugSnapshot;
    using enum records::Need;
    return records::table("struct AuthDebugSnapshot", records::field("has_session", &R::has_session),
                          records::field("expires_in", &R::expires_in),
                          records::field("refresh_skew_seconds", &R::refresh_skew_seconds),
                          records::field("last_refresh_at", &R::last_refresh_at, Nullable),
                          records::field("last_refresh_error_at", &R::last_refresh_error_at, Nullable),
                          records::field("last_refresh_error", &R::last_refresh_error, Nullable),
                          records::field("last_signout_reason", &R::last_signout_reason, Nullable),
                          records::field("last_signout_at", &R::last_signout_at, Nullable),
                          records::field("refresh_count", &R::refresh_count),
                          records::field("debug_enabled", &R::debug_enabled));
}

AuthDebugSnapshot auth_debug_snapshot(AuthState& state);

}  // namespace orvik::auth

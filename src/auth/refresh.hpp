#pragma once
// Keeping the session usable: refresh with the box, the fresh access token every box request
// uses, and the diagnostics around it.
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

// The AuthDebugSnapshot object.
Json auth_debug_snapshot(AuthState& state);

}  // namespace orvik::auth

/*
 * Decides when the access token needs renewing and what a failed renewal means for the session.
 * fresh_access_token and ensure_fresh hold the AuthState lock, compare the seconds left with the
 * skew, and call refresh_session only when the token is due. Because the lock is held across the
 * request, a second caller waits and then sees the rotated tokens. An error with code
 * "invalid_refresh" signs the user out, while any other error keeps the session. Diagnostics sit
 * in a separate debug state under its own lock, taken briefly inside the first.
 */
#include "auth/refresh.hpp"

#include "auth/client.hpp"
#include "auth/debug.hpp"
#include "auth/mock.hpp"

namespace orvik::auth {
namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }

// The local sign-out after the box rejected the refresh token.
void sign_out_rejected(AuthData& data, const CommandError& err, bool record_refresh_error) {
    {
        auto held = lock_auth_debug();
        AuthDebugState& dbg = auth_debug_state(held);
        std::uint64_t now = unix_now_secs();
        dbg.last_signout_reason = "invalid_refresh: " + err.message;
        dbg.last_signout_at = now;
        // ensure_fresh passes true and fresh_access_token false, so after a rejection in the
        // latter last_refresh_error keeps its earlier value while the sign-out reason is still
        // updated.
        if (record_refresh_error) {
            dbg.last_refresh_error = err.code;
            dbg.last_refresh_error_at = now;
        }
        unlock_auth_debug(held);
    }
    // Memory is cleared whether or not the file can be removed; the result of the removal is
    // dropped.
    clear_sessions(data);
    (void)remove_session_file();
}

}  // namespace

// The seconds left are worked out at the call and don't count down afterwards, so a held snapshot
// ages.
std::optional<SessionGrant> session_snapshot(const AuthData& data) {
    if (!data.session) return std::nullopt;
    return SessionGrant{data.session->user, seconds_left(data.session->expires_at_unix), false};
}

// The mock branch comes first and does its own session check. On the box path, data.session is
// replaced only after the reply has parsed and the clock has been read, so each failure before
// that leaves the old session in place.
Result<LoginOutcome> refresh_session(AuthData& data) {
    if (data.mock) return mock_refresh_session(data);
    if (!data.session) return std::unexpected(not_authenticated_error());
    auto client = TRY(auth_http_client());
    std::string url = auth_url("/v1/auth/refresh");
    // Taken before the request, so the traces report the life left when the refresh began, not
    // after the wait.
    std::uint64_t left = seconds_left(data.session->expires_at_unix);
    auth_trace([&] { return "POST /v1/auth/refresh (access token had " + num(left) + "s left)"; });

    Json body = Json::object();
    body["refresh_token"] = data.session->refresh_token;
    // The body of every reply is read: the box's text goes into the trace lines.
    Sent sent = auth_send(client, json_post(std::move(url), body), [](long) { return true; });
    // No reply at all means a transport failure. Its detail goes only to the trace; the caller
    // gets the fixed connect message.
    if (!sent.reply) {
        auth_trace([&] { return "refresh transport error: " + sent.transport_error; });
        return std::unexpected(auth_network_error(kConnectFailed));
    }
    const Exchange& reply = *sent.reply;
    if (reply.status == 200) {
        if (!reply.body) return std::unexpected(auth_network_error(kInvalidFormat));
        auto parsed = read_refresh_response(*reply.body);
        if (!parsed) return std::unexpected(auth_network_error(kInvalidFormat));
        auto now = TRY(clock_now());
        // Compares by subtraction because the sum could wrap. With now = 1000, a lifetime of 900
        // gives 1900, while a lifetime of UINT64_MAX would wrap to 999 and look long expired, so
        // it is capped instead.
        std::uint64_t expires_at =
            parsed->expires_in > UINT64_MAX - now ? UINT64_MAX : now + parsed->expires_in;
        // The tokens are moved, but the user is copied because the grant returned below still
        // needs it.
        data.session = Session{std::move(parsed->access_token), std::move(parsed->refresh_token), parsed->user,
                               expires_at};
        // The new tokens are already in use in memory, so a failed save is logged and the refresh
        // still counts as a success.
        if (auto saved = save_session(*data.session); !saved)
            auth_log("[auth] Failed to save session after refresh: " + saved.error());
        std::uint64_t new_left = seconds_left(expires_at);
        auth_trace([&] { return "refresh rotated ok, new expires_in=" + num(new_left) + "s"; });
        return SessionGrant{std::move(parsed->user), new_left, false};
    }
    // 401 is the one status turned into "invalid_refresh", which makes both callers sign the user
    // out. Mapping another status to it would end sessions on passing faults.
    if (reply.status == 401) {
        auth_trace([&] {
            std::string text = body_text(reply.body);
            return "refresh REJECTED 401 after " + num(left) + "s of token life. Box said: " +
                   (text.empty() ? std::string("<empty body>") : text);
        });
        return std::unexpected(invalid_refresh_error());
    }
    auth_trace([&] {
        return "refresh unexpected status " + std::to_string(reply.status) + " body=" + body_text(reply.body);
    });
    // A 503, for example, becomes a network error reading "Unexpected status code: 503", and the
    // callers keep the session.
    return std::unexpected(auth_network_error(unexpected_status(reply.status)));
}

std::optional<std::string> fresh_access_token(AuthState& state) {
    auto guard = lock_auth_state(state);
    AuthData& data = state.data(guard);
    std::uint64_t skew = refresh_skew_seconds();
    auto snap = session_snapshot(data);
    if (!snap) return std::nullopt;
    std::uint64_t left = snap->expires_in;
    // The comparison is strict: with a skew of 60, a token with 61 seconds left is used as it is
    // and one with 60 is refreshed.
    if (left > skew) {
        auth_trace([&] {
            return "fresh_access_token: cached token ok (expires_in=" + num(left) + "s > skew=" + num(skew) + "s)";
        });
        return access_token_of(data);
    }
    auth_trace([&] {
        return "fresh_access_token: refreshing (expires_in=" + num(left) + "s <= skew=" + num(skew) + "s)";
    });
    auto refreshed = refresh_session(data);
    if (refreshed) {
        auth_trace("fresh_access_token: refresh ok");
        // Read from data again, since refresh_session has replaced the tokens since the snapshot.
        return access_token_of(data);
    }
    const CommandError& err = refreshed.error();
    // The old token is handed out after a passing failure, even if little or none of its life is
    // left.
    if (err.code != "invalid_refresh") {
        auth_trace([&] {
            return "fresh_access_token: transient refresh failure (" + err.code + ": " + err.message +
                   ") - keeping session";
        });
        return access_token_of(data);
    }
    auth_trace([&] {
        return "fresh_access_token: SIGN-OUT - box rejected the refresh token (had " + num(left) +
               "s of access-token life left). " + err.message;
    });
    sign_out_rejected(data, err, false);
    return std::nullopt;
}

// An empty result means no session or a rejected refresh token, and both become the same error. A
// passing refresh failure doesn't end here, because it still yields the old token.
Result<std::string> require_access_token(AuthState& state) {
    auto token = fresh_access_token(state);
    if (!token) return std::unexpected(unauthorized_error());
    return std::move(*token);
}

// Follows the same decision as fresh_access_token, but answers with the grant and records the
// outcome in the debug state.
std::optional<SessionGrant> ensure_fresh(AuthState& state) {
    auto guard = lock_auth_state(state);
    AuthData& data = state.data(guard);
    std::uint64_t skew = refresh_skew_seconds();
    auto snap = session_snapshot(data);
    if (!snap) {
        auth_trace("ensure_fresh: no session held");
        return std::nullopt;
    }
    std::uint64_t left = snap->expires_in;
    if (left > skew) {
        auth_trace([&] {
            return "ensure_fresh: cached session ok (expires_in=" + num(left) + "s > skew=" + num(skew) + "s)";
        });
        return snap;
    }
    auth_trace([&] {
        return "ensure_fresh: refreshing (expires_in=" + num(left) + "s <= skew=" + num(skew) + "s)";
    });
    auto refreshed = refresh_session(data);
    if (refreshed) {
        // Relies on refresh_session succeeding only with a SessionGrant, in mock mode too; an
        // MfaRequired here would make std::get throw.
        const auto& grant = std::get<SessionGrant>(*refreshed);
        auth_trace([&] { return "ensure_fresh: refresh ok, new expires_in=" + num(grant.expires_in) + "s"; });
        {
            auto held = lock_auth_debug();
            AuthDebugState& dbg = auth_debug_state(held);
            dbg.last_refresh_at = unix_now_secs();
            // Counts only refreshes made through ensure_fresh; those made by fresh_access_token
            // are not included.
            dbg.refresh_count += 1;
            unlock_auth_debug(held);
        }
        return grant;
    }
    const CommandError& err = refreshed.error();
    if (err.code != "invalid_refresh") {
        auth_trace([&] {
            return "ensure_fresh: transient refresh failure (" + err.code + ": " + err.message +
                   ") - keeping session with " + num(left) + "s left";
        });
        {
            auto held = lock_auth_debug();
            AuthDebugState& dbg = auth_debug_state(held);
            dbg.last_refresh_error = err.code;
            dbg.last_refresh_error_at = unix_now_secs();
            unlock_auth_debug(held);
        }
        // This snapshot predates the attempt, so its expires_in doesn't include the time the
        // failed request took.
        return snap;
    }
    auth_trace([&] {
        return "ensure_fresh: SIGN-OUT - box rejected the refresh token (had " + num(left) +
               "s of access-token life left). Check the box's [session] log at this timestamp for the reason. " +
               err.message;
    });
    sign_out_rejected(data, err, true);
    return std::nullopt;
}

// Takes the two locks one after the other, never together, so the session part and the debug part
// may come from slightly different moments.
AuthDebugSnapshot auth_debug_snapshot(AuthState& state) {
    std::optional<SessionGrant> snap;
    {
        auto guard = lock_auth_state(state);
        snap = session_snapshot(state.data(guard));
    }
    AuthDebugState copy;
    {
        auto held = lock_auth_debug();
        copy = auth_debug_state(held);
        unlock_auth_debug(held);
    }
    // expires_in is 0 without a session, so has_session has to be read first.
    return AuthDebugSnapshot{snap.has_value(),
                             snap ? snap->expires_in : 0,
                             refresh_skew_seconds(),
                             copy.last_refresh_at,
                             copy.last_refresh_error_at,
                             copy.last_refresh_error,
                             copy.last_signout_reason,
                             copy.last_signout_at,
                             copy.refresh_count,
                             auth_debug_enabled()};
}

}  // namespace orvik::auth

/*
 * Turns reply bodies from the box into typed records, results into JSON for the page, and failures
 * into fixed error values. A sign-in reply enters through outcome_from_raw_verify, which either
 * passes on a two-factor demand or hands the session fields to session_from_verify. That step
 * replaces data.session and saves it, so the caller must hold the AuthState lock.
 */
#include "auth/replies.hpp"

#include <chrono>

#include "auth/debug.hpp"
#include "box_transport/client.hpp"
#include "core/clock.hpp"

namespace orvik::auth {

std::expected<VerifyResponse, std::string> read_verify_response(std::string_view body) {
    return records::parse<VerifyResponse>(body);
}

// RefreshResponse shares its type and field table with VerifyResponse; the form argument is what
// lets a refresh reply also be an array.
std::expected<RefreshResponse, std::string> read_refresh_response(std::string_view body) {
    return records::parse<RefreshResponse>(body, records::Form::ObjectOrArray);
}

std::expected<RawVerify, std::string> read_raw_verify(std::string_view body) {
    auto v = TRY(parse_strict(body));
    // The two-factor demand wins whenever it fits, even next to session fields.
    if (auto mfa = records::read<RawVerifyMfa>(v)) return std::move(*mfa);
    // Reached whenever the two-factor shape doesn't fit, so a demand lacking expires_in is
    // reported with the session reader's error.
    return TRY(records::read<RawVerifySession>(v));
}

std::expected<IdentifyReply, std::string> read_identify_reply(std::string_view body) {
    return records::parse<IdentifyReply>(body);
}

std::expected<Capabilities, std::string> read_capabilities(std::string_view body) {
    return records::parse<Capabilities>(body);
}

Json write_session_grant(const SessionGrant& grant) { return records::write(grant); }

Json write_login_outcome(const LoginOutcome& outcome) {
    Json j = Json::object();
    if (const auto* s = std::get_if<SessionGrant>(&outcome)) {
        // The fields sit beside kind rather than nested under it, as in
        // {"kind":"mfa_required","pre_auth_token":"…","expires_in":300}.
        j["kind"] = "session";
        records::write_into(j, *s);
    } else {
        j["kind"] = "mfa_required";
        records::write_into(j, std::get<MfaRequired>(outcome));
    }
    return j;
}

Json write_capabilities(const Capabilities& caps) { return records::write(caps); }

CommandError invalid_or_expired_code_error() { return {"invalid_or_expired_code", "Invalid or expired code."}; }
CommandError rate_limited_error() { return {"rate_limited", "Rate limit exceeded. Please try again later."}; }
CommandError invalid_code_error() { return {"invalid_code", "Incorrect code."}; }
CommandError invalid_credentials_error() { return {"invalid_credentials", "Invalid email or password."}; }
CommandError not_implemented_error() { return {"not_implemented", "On-box adapter not wired yet."}; }
CommandError account_unavailable_error() { return {"account_unavailable", "This account is unavailable."}; }

CommandError missing_field_error(MissingField which) {
    switch (which) {
        case MissingField::AccessToken: return {"network_error", "Missing access_token"};
        case MissingField::RefreshToken: return {"network_error", "Missing refresh_token"};
        // Leaves the switch for the final return, which also covers a value outside the enum.
        case MissingField::User: break;
    }
    return {"network_error", "Missing user"};
}

CommandError unauthorized_error() { return {"unauthorized", "Authentication required"}; }
// The refresh code compares this code string to decide on a sign-out, so renaming it here alone
// would leave rejected sessions signed in.
CommandError invalid_refresh_error() { return {"invalid_refresh", "Invalid or expired refresh token."}; }
CommandError password_policy_error(std::string_view detail) {
    return {"password_policy", "Password does not meet policy: " + std::string(detail)};
}
CommandError auth_network_error(std::string message) { return box::network_error_from(std::move(message)); }

std::string unexpected_status(long status) { return "Unexpected status code: " + std::to_string(status); }

Result<std::uint64_t> clock_now() {
    auto now = unix_seconds();
    if (!now) return std::unexpected(auth_network_error("Clock error: system time is before the Unix epoch"));
    return *now;
}

Result<SessionGrant> session_from_verify(AuthData& data, std::string access_token, std::string refresh_token,
                                         UserInfo user, std::uint64_t expires_in) {
    // Read before data.session is touched, so a clock error leaves the earlier session as it was.
    auto now = TRY(clock_now());
    // Capped rather than wrapped: a huge lifetime would otherwise give a time in the past.
    std::uint64_t expires_at = expires_in > UINT64_MAX - now ? UINT64_MAX : now + expires_in;
    // The user is copied here because the grant below takes the original.
    data.session = Session{std::move(access_token), std::move(refresh_token), user, expires_at};
    if (auto saved = save_session(*data.session); !saved) auth_log("[auth] Failed to save session: " + saved.error());
    return SessionGrant{std::move(user), seconds_left(expires_at), false};
}

Result<LoginOutcome> outcome_from_raw_verify(AuthData& data, std::string_view body) {
    auto raw = read_raw_verify(body);
    // The reader's own text is dropped in favour of the fixed format message.
    if (!raw) return std::unexpected(auth_network_error(kInvalidFormat));
    // A two-factor demand leaves data.session alone and saves nothing; the sign-in isn't finished
    // yet.
    if (auto* mfa = std::get_if<RawVerifyMfa>(&*raw)) return MfaRequired{std::move(mfa->pre_auth_token), mfa->expires_in};
    auto& s = std::get<RawVerifySession>(*raw);
    auto grant = TRY(session_from_verify(data, std::move(s.access_token), std::move(s.refresh_token),
                                         std::move(s.user), s.expires_in));
    // session_from_verify answers false, so the reply's flag is added here. The stored session
    // doesn't carry it, and later snapshots report false.
    grant.must_set_password = s.must_set_password;
    return grant;
}

}  // namespace orvik::auth

#pragma once
// What the box answers to a sign-in, what the sign-in commands answer the page, and the
// sign-in error values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/state.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace orvik::auth {

// Reply records (body of a 200). The user in a verify or refresh reply reads like the
// session's user: id, email, and a name that may be missing or null.
using VerifyUser = UserInfo;
using RefreshUser = UserInfo;

struct VerifyResponse {
    std::string access_token;
    std::string refresh_token;
    std::string token_type;
    std::uint64_t expires_in = 0;
    VerifyUser user;
};

constexpr auto record_table(records::Of<VerifyResponse>) {
    using R = VerifyResponse;
    return records::table("struct VerifyResponse", records::field("access_token", &R::access_token),
                          records::field("refresh_token", &R::refresh_token),
                          records::field("token_type", &R::token_type), records::field("expires_in", &R::expires_in),
                          records::field("user", &R::user));
}

struct RawVerifyMfa {
    std::string pre_auth_token;
    std::uint64_t expires_in = 0;
};

constexpr auto record_table(records::Of<RawVerifyMfa>) {
    return records::table("struct RawVerifyMfa", records::field("pre_auth_token", &RawVerifyMfa::pre_auth_token),
                          records::field("expires_in", &RawVerifyMfa::expires_in));
}

struct RawVerifySession {
    std::string access_token;
    std::string refresh_token;
    std::string token_type;
    std::uint64_t expires_in = 0;
    VerifyUser user;
    bool must_set_password = false;
};

constexpr auto record_table(records::Of<RawVerifySession>) {
    using R = RawVerifySession;
    return records::table("struct RawVerifySession", records::field("access_token", &R::access_token),
                          records::field("refresh_token", &R::refresh_token),
                          records::field("token_type", &R::token_type), records::field("expires_in", &R::expires_in),
                          records::field("user", &R::user),
                          records::field("must_set_password", &R::must_set_password, records::Need::Optional));
}

using RawVerify = std::variant<RawVerifyMfa, RawVerifySession>;

// The refresh reply: the object form, or the array form of the five values (its RefreshUser as
// an object or as [id, email, name]).
using RefreshResponse = VerifyResponse;

struct IdentifyReply {
    std::string next;
    std::optional<std::string> label;
};

constexpr auto record_table(records::Of<IdentifyReply>) {
    return records::table("struct IdentifyReply", records::field("next", &IdentifyReply::next),
                          records::field("label", &IdentifyReply::label, records::Need::Nullable));
}

struct Capabilities {
    bool password = false;
    bool otp = false;
    bool totp = false;
    std::uint32_t password_min_length = 8;
};

// Read from the box (the minimum length may be left out, but not null) and written to the page.
constexpr auto record_table(records::Of<Capabilities>) {
    using R = Capabilities;
    return records::table("a map", records::field("password", &R::password), records::field("otp", &R::otp),
                          records::field("totp", &R::totp),
                          records::field("password_min_length", &R::password_min_length, records::Need::Optional));
}

// Readers; the error is a short text for "Failed to parse response: {}" (the callers with
// fixed messages drop it).
std::expected<VerifyResponse, std::string> read_verify_response(std::string_view body);
std::expected<RawVerify, std::string> read_raw_verify(std::string_view body);
std::expected<RefreshResponse, std::string> read_refresh_response(std::string_view body);
std::expected<IdentifyReply, std::string> read_identify_reply(std::string_view body);
std::expected<Capabilities, std::string> read_capabilities(std::string_view body);

// Results to the page.
struct SessionGrant {
    UserInfo user;
    std::uint64_t expires_in = 0;
    bool must_set_password = false;
};

constexpr auto record_table(records::Of<SessionGrant>) {
    return records::table("struct SessionGrant", records::field("user", &SessionGrant::user),
                          records::field("expires_in", &SessionGrant::expires_in),
                          records::field("must_set_password", &SessionGrant::must_set_password));
}

struct MfaRequired {
    std::string pre_auth_token;
    std::uint64_t expires_in = 0;
};

constexpr auto record_table(records::Of<MfaRequired>) {
    return records::table("struct MfaRequired", records::field("pre_auth_token", &MfaRequired::pre_auth_token),
                          records::field("expires_in", &MfaRequired::expires_in));
}

// The answer of auth_identify: {"next":"provider","label":…} or {"next":"password"}.
struct IdentifyResult {
    std::string next;
    std::optional<std::string> label;
};

constexpr auto record_table(records::Of<IdentifyResult>) {
    return records::table("struct IdentifyResult", records::field("next", &IdentifyResult::next),
                          records::field("label", &IdentifyResult::label, records::Need::Nullable).omit_if_none());
}

// kind "session" or kind "mfa_required".
using LoginOutcome = std::variant<SessionGrant, MfaRequired>;

Json write_login_outcome(const LoginOutcome& outcome);
Json write_session_grant(const SessionGrant& grant);
Json write_capabilities(const Capabilities& caps);

// Error values.
CommandError invalid_or_expired_code_error();
CommandError rate_limited_error();
CommandError invalid_code_error();
CommandError invalid_credentials_error();
CommandError not_implemented_error();
CommandError account_unavailable_error();
enum class MissingField { AccessToken, RefreshToken, User };
CommandError missing_field_error(MissingField which);
CommandError unauthorized_error();
CommandError invalid_refresh_error();
CommandError password_policy_error(std::string_view detail);
CommandError auth_network_error(std::string message);  // network_error_from: the address cache is kept

// Shared messages.
inline constexpr const char* kConnectFailed = "Failed to connect to authentication server";
inline constexpr const char* kInvalidFormat = "Invalid response format from server";
std::string unexpected_status(long status);  // "Unexpected status code: {}"

// Installing a verified session. The caller holds the AuthState lock.
Result<LoginOutcome> outcome_from_raw_verify(AuthData& data, std::string_view body);
Result<SessionGrant> session_from_verify(AuthData& data, std::string access_token, std::string refresh_token,
                                         UserInfo user, std::uint64_t expires_in);
// The wall clock in Unix seconds, or "network_error" "Clock error: {}" before 1970.
Result<std::uint64_t> clock_now();

}  // namespace orvik::auth

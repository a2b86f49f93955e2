#include "auth/replies.hpp"

#include <chrono>

#include "auth/debug.hpp"
#include "box_transport/client.hpp"

namespace orvik::auth {
namespace {

using Parsed = std::expected<Json, std::string>;

// A required text, a required count and so on, with the reader's error text on failure.
std::expected<std::string, std::string> need_text(const Json& obj, std::string_view key) {
    auto v = read_string(obj, key, Presence::Required);
    if (!v) return std::unexpected(v.error().text);
    return std::move(**v);
}

std::expected<std::uint64_t, std::string> need_count(const Json& obj, std::string_view key) {
    auto v = read_uint(obj, key, Presence::Required);
    if (!v) return std::unexpected(v.error().text);
    return **v;
}

std::expected<bool, std::string> need_bool(const Json& obj, std::string_view key) {
    auto v = read_bool(obj, key, Presence::Required);
    if (!v) return std::unexpected(v.error().text);
    return **v;
}

std::expected<std::optional<std::string>, std::string> opt_text(const Json& obj, std::string_view key) {
    auto v = read_string(obj, key, Presence::Optional);
    if (!v) return std::unexpected(v.error().text);
    return std::move(*v);
}

std::expected<void, std::string> need_object(const Json& v) {
    if (!v.is_object()) return std::unexpected("invalid type: " + describe_unexpected(v) + ", expected a map");
    return {};
}

std::expected<UserInfo, std::string> read_user(const Json& v, bool allow_array) {
    if (allow_array && v.is_array()) {
        if (v.size() != 3) return std::unexpected(std::string("invalid length, expected 3 elements"));
        if (!v[0].is_string() || !v[1].is_string() || !(v[2].is_null() || v[2].is_string()))
            return std::unexpected(std::string("invalid user"));
        UserInfo u{v[0].get<std::string>(), v[1].get<std::string>(), std::nullopt};
        if (v[2].is_string()) u.name = v[2].get<std::string>();
        return u;
    }
    auto obj = need_object(v);
    if (!obj) return std::unexpected(obj.error());
    auto id = need_text(v, "id");
    if (!id) return std::unexpected(id.error());
    auto email = need_text(v, "email");
    if (!email) return std::unexpected(email.error());
    auto name = opt_text(v, "name");
    if (!name) return std::unexpected(name.error());
    return UserInfo{std::move(*id), std::move(*email), std::move(*name)};
}

std::expected<const Json*, std::string> need_member(const Json& obj, std::string_view key) {
    auto it = obj.find(std::string(key));
    if (it == obj.end()) return std::unexpected("missing field `" + std::string(key) + "`");
    return &*it;
}

std::expected<VerifyResponse, std::string> verify_from(const Json& v, bool allow_array) {
    Json obj;
    const Json* user_value = nullptr;
    if (allow_array && v.is_array()) {
        if (v.size() != 5) return std::unexpected(std::string("invalid length, expected 5 elements"));
        obj = Json::object();
        obj["access_token"] = v[0];
        obj["refresh_token"] = v[1];
        obj["token_type"] = v[2];
        obj["expires_in"] = v[3];
        user_value = &v[4];
    } else {
        if (auto o = need_object(v); !o) return std::unexpected(o.error());
    }
    const Json& src = user_value ? obj : v;
    VerifyResponse r;
    auto at = need_text(src, "access_token");
    if (!at) return std::unexpected(at.error());
    auto rt = need_text(src, "refresh_token");
    if (!rt) return std::unexpected(rt.error());
    auto tt = need_text(src, "token_type");
    if (!tt) return std::unexpected(tt.error());
    auto exp = need_count(src, "expires_in");
    if (!exp) return std::unexpected(exp.error());
    if (!user_value) {
        auto u = need_member(v, "user");
        if (!u) return std::unexpected(u.error());
        user_value = *u;
    }
    auto user = read_user(*user_value, allow_array);
    if (!user) return std::unexpected(user.error());
    r.access_token = std::move(*at);
    r.refresh_token = std::move(*rt);
    r.token_type = std::move(*tt);
    r.expires_in = *exp;
    r.user = std::move(*user);
    return r;
}

}  // namespace

std::expected<VerifyResponse, std::string> read_verify_response(std::string_view body) {
    auto v = parse_strict(body);
    if (!v) return std::unexpected(v.error());
    return verify_from(*v, false);
}

std::expected<RefreshResponse, std::string> read_refresh_response(std::string_view body) {
    auto v = parse_strict(body);
    if (!v) return std::unexpected(v.error());
    return verify_from(*v, true);
}

std::expected<RawVerify, std::string> read_raw_verify(std::string_view body) {
    auto v = parse_strict(body);
    if (!v) return std::unexpected(v.error());
    if (auto obj = need_object(*v); !obj) return std::unexpected(obj.error());
    // The two-factor demand wins whenever it fits, even next to session fields.
    {
        auto token = need_text(*v, "pre_auth_token");
        auto exp = need_count(*v, "expires_in");
        if (token && exp) return RawVerifyMfa{std::move(*token), *exp};
    }
    auto base = verify_from(*v, false);
    if (!base) return std::unexpected(base.error());
    RawVerifySession s{std::move(base->access_token), std::move(base->refresh_token), std::move(base->token_type),
                       base->expires_in, std::move(base->user), false};
    if (auto it = v->find("must_set_password"); it != v->end()) {
        if (!it->is_boolean())
            return std::unexpected("invalid type: " + describe_unexpected(*it) + ", expected a boolean");
        s.must_set_password = it->get<bool>();
    }
    return s;
}

std::expected<IdentifyReply, std::string> read_identify_reply(std::string_view body) {
    auto v = parse_strict(body);
    if (!v) return std::unexpected(v.error());
    if (auto obj = need_object(*v); !obj) return std::unexpected(obj.error());
    auto next = need_text(*v, "next");
    if (!next) return std::unexpected(next.error());
    auto label = opt_text(*v, "label");
    if (!label) return std::unexpected(label.error());
    return IdentifyReply{std::move(*next), std::move(*label)};
}

std::expected<Capabilities, std::string> read_capabilities(std::string_view body) {
    auto v = parse_strict(body);
    if (!v) return std::unexpected(v.error());
    if (auto obj = need_object(*v); !obj) return std::unexpected(obj.error());
    Capabilities c;
    auto password = need_bool(*v, "password");
    if (!password) return std::unexpected(password.error());
    auto otp = need_bool(*v, "otp");
    if (!otp) return std::unexpected(otp.error());
    auto totp = need_bool(*v, "totp");
    if (!totp) return std::unexpected(totp.error());
    c.password = *password;
    c.otp = *otp;
    c.totp = *totp;
    if (auto it = v->find("password_min_length"); it != v->end()) {
        if (it->is_null()) return std::unexpected(std::string("invalid type: null, expected u32"));
        auto len = read_uint(*v, "password_min_length", Presence::Required, UINT32_MAX, "u32");
        if (!len) return std::unexpected(len.error().text);
        c.password_min_length = static_cast<std::uint32_t>(**len);
    }
    return c;
}

Json write_session_grant(const SessionGrant& grant) {
    Json j = Json::object();
    write_user_field(j, grant.user);
    j["expires_in"] = grant.expires_in;
    j["must_set_password"] = grant.must_set_password;
    return j;
}

Json write_login_outcome(const LoginOutcome& outcome) {
    Json j = Json::object();
    if (const auto* s = std::get_if<SessionGrant>(&outcome)) {
        j["kind"] = "session";
        write_user_field(j, s->user);
        j["expires_in"] = s->expires_in;
        j["must_set_password"] = s->must_set_password;
    } else {
        const auto& m = std::get<MfaRequired>(outcome);
        j["kind"] = "mfa_required";
        j["pre_auth_token"] = m.pre_auth_token;
        j["expires_in"] = m.expires_in;
    }
    return j;
}

Json write_capabilities(const Capabilities& caps) {
    Json j = Json::object();
    j["password"] = caps.password;
    j["otp"] = caps.otp;
    j["totp"] = caps.totp;
    j["password_min_length"] = caps.password_min_length;
    return j;
}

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
        case MissingField::User: break;
    }
    return {"network_error", "Missing user"};
}

CommandError unauthorized_error() { return {"unauthorized", "Authentication required"}; }
CommandError invalid_refresh_error() { return {"invalid_refresh", "Invalid or expired refresh token."}; }
CommandError password_policy_error(std::string_view detail) {
    return {"password_policy", "Password does not meet policy: " + std::string(detail)};
}
CommandError auth_network_error(std::string message) { return box::network_error_from(std::move(message)); }

std::string unexpected_status(long status) { return "Unexpected status code: " + std::to_string(status); }

Result<std::uint64_t> clock_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
    if (secs < 0) return std::unexpected(auth_network_error("Clock error: system time is before the Unix epoch"));
    return static_cast<std::uint64_t>(secs);
}

Result<SessionGrant> session_from_verify(AuthData& data, std::string access_token, std::string refresh_token,
                                         UserInfo user, std::uint64_t expires_in) {
    auto now = clock_now();
    if (!now) return std::unexpected(now.error());
    std::uint64_t expires_at = expires_in > UINT64_MAX - *now ? UINT64_MAX : *now + expires_in;
    data.session = Session{std::move(access_token), std::move(refresh_token), user, expires_at};
    if (auto saved = save_session(*data.session); !saved) auth_log("[auth] Failed to save session: " + saved.error());
    return SessionGrant{std::move(user), seconds_left(expires_at), false};
}

Result<LoginOutcome> outcome_from_raw_verify(AuthData& data, std::string_view body) {
    auto raw = read_raw_verify(body);
    if (!raw) return std::unexpected(auth_network_error(kInvalidFormat));
    if (auto* mfa = std::get_if<RawVerifyMfa>(&*raw)) return MfaRequired{std::move(mfa->pre_auth_token), mfa->expires_in};
    auto& s = std::get<RawVerifySession>(*raw);
    auto grant = session_from_verify(data, std::move(s.access_token), std::move(s.refresh_token), std::move(s.user),
                                     s.expires_in);
    if (!grant) return std::unexpected(grant.error());
    grant->must_set_password = s.must_set_password;
    return *grant;
}

}  // namespace orvik::auth

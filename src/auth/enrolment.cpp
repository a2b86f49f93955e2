/*
 * Looks up an enrolment code and completes it with a password. Both calls hold the AuthState lock
 * throughout, refuse mock mode, and send through exchange, which parses the reply as JSON whatever
 * its status so that failures can be sorted by their message text. The lookup leaves the sessions
 * alone; completion passes the tokens and user to session_from_verify.
 */
#include "auth/enrolment.hpp"

#include "auth/client.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace orvik::auth {
namespace {

constexpr std::uint64_t kDefaultExpiresIn = 900;

struct JsonReply {
    long status = 0;
    Json body;
};

// One enrolment exchange: the reply is read as JSON whatever its status. No reply is
// "Request failed: {}", a body that is not JSON "Invalid response: {}".
Result<JsonReply> exchange(http::Request request) {
    auto client = TRY(auth_http_client());
    // Sent directly rather than through auth_send, since the body is wanted for every status.
    auto reply = http::send(client, request);
    if (!reply) return std::unexpected(auth_network_error("Request failed: " + reply.error().message));
    auto body = parse_strict(reply->body);
    // The status is not passed on in this case: a 502 with an HTML page becomes "Invalid
    // response", and callers see a status only together with a JSON body.
    if (!body) return std::unexpected(auth_network_error("Invalid response: " + text::utf8_lossy_bounded(body.error())));
    return JsonReply{reply->status, std::move(*body)};
}

// The member when it is a JSON text.
const std::string* text_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    // The pointer leads into `object`, so it is valid only while that JSON value lives unchanged.
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The box's error text: "message", else "error"."message", else the fallback.
std::string error_message(const Json& reply, const char* fallback) {
    // A mistyped member counts as missing: {"message":5,"error":{"message":"expired"}} gives
    // "expired".
    if (const std::string* m = text_member(reply, "message")) return *m;
    if (reply.is_object()) {
        auto it = reply.find("error");
        if (it != reply.end())
            if (const std::string* m = text_member(*it, "message")) return *m;
    }
    return fallback;
}

bool holds(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The completion reply is read leniently, field by field: a mistyped lifetime is the default,
// a user that is not an object is an empty one.
UserInfo lenient_user(const Json& v) {
    // A member that is missing or not a text leaves its field as UserInfo starts out.
    UserInfo user;
    if (const std::string* id = text_member(v, "id")) user.id = *id;
    if (const std::string* email = text_member(v, "email")) user.email = *email;
    if (const std::string* name = text_member(v, "name")) user.name = *name;
    return user;
}

}  // namespace

Result<EnrolmentPreview> enrolment_peek(AuthState& state, const std::string& code) {
    auto guard = lock_auth_state(state);
    if (state.data(guard).mock) return std::unexpected(not_implemented_error());
    http::Request request;
    request.method = "GET";
    request.url = auth_url("/v1/auth/enrolment?code=" + url::form_value(code));
    JsonReply reply = TRY(exchange(std::move(request)));
    if (reply.status == 200) {
        // A 200 without these members is still a success, with empty texts in their place.
        EnrolmentPreview preview;
        if (const std::string* email = text_member(reply.body, "email")) preview.email = *email;
        if (const std::string* at = text_member(reply.body, "expires_at")) preview.expires_at = *at;
        return preview;
    }
    // The fallback itself contains "invalid", so a failure without any message, such as a 500 with
    // {}, is reported as an invalid or expired code.
    std::string message = error_message(reply.body, "invalid_or_expired_code");
    if (holds(message, "invalid") || holds(message, "expired")) return std::unexpected(invalid_or_expired_code_error());
    return std::unexpected(auth_network_error(text::utf8_lossy_bounded(message)));
}

Result<SessionGrant> enrolment_complete(AuthState& state, const std::string& code, const std::string& password) {
    auto guard = lock_auth_state(state);
    AuthData& data = state.data(guard);
    if (data.mock) return std::unexpected(not_implemented_error());
    Json body = Json::object();
    body["code"] = code;
    body["password"] = password;
    JsonReply reply = TRY(exchange(json_post(auth_url("/v1/auth/enrolment/complete"), body)));
    if (reply.status == 200) {
        const Json& r = reply.body;
        // The checks run in a fixed order, so a reply lacking both tokens is reported for the
        // access token. Both pointers lead into `reply`, which lives until the return.
        const std::string* access = text_member(r, "access_token");
        if (!access) return std::unexpected(missing_field_error(MissingField::AccessToken));
        const std::string* refresh = text_member(r, "refresh_token");
        if (!refresh) return std::unexpected(missing_field_error(MissingField::RefreshToken));
        std::uint64_t expires_in = kDefaultExpiresIn;
        // The reply is known to be an object here, because text_member found the tokens in it. A
        // lifetime of 3600 is taken; "3600", -1 and 12.5 leave the default of 900.
        if (auto it = r.find("expires_in"); it != r.end() && it->is_number_unsigned())
            expires_in = it->get<std::uint64_t>();
        auto user = r.find("user");
        // Only an absent user is an error; "user": null passes and gives an empty user.
        if (user == r.end()) return std::unexpected(missing_field_error(MissingField::User));
        return session_from_verify(data, *access, *refresh, lenient_user(*user), expires_in);
    }
    // Decided by status before the text is looked at, so no wording can turn it into another
    // error.
    if (reply.status == 429) return std::unexpected(rate_limited_error());
    std::string message = error_message(reply.body, "enrolment failed");
    // Matches the whole phrase, unlike the lookup, so that a message which merely contains
    // "invalid" is not taken for a bad code. The fallback "enrolment failed" matches none of the
    // tests and ends in the network error below.
    if (holds(message, "invalid_or_expired")) return std::unexpected(invalid_or_expired_code_error());
    if (holds(message, "account_unavailable")) return std::unexpected(account_unavailable_error());
    // The box's own words are quoted, bounded.
    if (holds(message, "password does not meet policy"))
        return std::unexpected(password_policy_error(text::utf8_lossy_bounded(message)));
    return std::unexpected(auth_network_error(text::utf8_lossy_bounded(message)));
}

}  // namespace orvik::auth

/*
 * Carries out the sign-in, sign-out and password requests and applies their results to the
 * sessions. Flows that take an AuthState lock it first and keep it through the exchange and the
 * session change, so two of them cannot interleave; in mock mode they send nothing. Sign-in
 * requests go through post_sign_in or post_verify, which turn failures into errors before any
 * session is touched. fetch_capabilities stands apart: no lock, and the standard client.
 */
#include "auth/flows.hpp"

#include "auth/client.hpp"
#include "auth/debug.hpp"
#include "auth/mock.hpp"
#include "box_transport/client.hpp"

namespace orvik::auth {
namespace {

// A sign-in POST: lock held by the caller, client, JSON body, no Authorization header.
Result<Exchange> post_sign_in(std::string_view path, const Json& body, const std::function<bool(long)>& want_body) {
    auto client = TRY(auth_http_client());
    Sent sent = auth_send(client, json_post(auth_url(path), body), want_body);
    // Only a missing reply is an error here. Any status counts as success, so the caller has to
    // look at it.
    if (!sent.reply) return std::unexpected(auth_network_error(kConnectFailed));
    return std::move(*sent.reply);
}

bool only_200(long status) { return status == 200; }

// A verification exchange: 200 gives the body read in full, 401 the flow's own error, 429
// "rate_limited", any other status "Unexpected status code: {}" (other bodies are not read).
Result<std::string> post_verify(std::string_view path, const Json& body, CommandError on_401) {
    auto reply = TRY(post_sign_in(path, body, only_200));
    switch (reply.status) {
        case 200:
            // The body was asked for on 200, so its absence means that reading it failed.
            if (!reply.body) return std::unexpected(auth_network_error(kInvalidFormat));
            return std::move(*reply.body);
        // The same status means wrong credentials, an expired code or a wrong code depending on
        // the path, so the caller brings the error that fits.
        case 401: return std::unexpected(std::move(on_401));
        case 429: return std::unexpected(rate_limited_error());
        default: return std::unexpected(auth_network_error(unexpected_status(reply.status)));
    }
}

// A VerifyResponse body installed as the session in use.
Result<SessionGrant> install_verify_response(AuthData& data, std::string_view body) {
    // Parsed in full before anything is installed, so a malformed reply leaves the current
    // sessions as they were.
    auto parsed = read_verify_response(body);
    if (!parsed) return std::unexpected(auth_network_error(kInvalidFormat));
    return session_from_verify(data, std::move(parsed->access_token), std::move(parsed->refresh_token),
                               std::move(parsed->user), parsed->expires_in);
}

// Both sessions gone and the file removed; a failed removal is only logged.
void local_sign_out(AuthData& data, std::string_view log_prefix) {
    if (auto removed = remove_session_file(); !removed)
        auth_log(std::string(log_prefix) + removed.error());
    clear_sessions(data);
}

}  // namespace

std::string default_provider_label(const std::optional<std::string>& label) {
    // Only a missing label gets the default; an empty one is kept as it is.
    return label ? *label : std::string("Microsoft Entra ID");
}

Result<IdentifyResult> identify(AuthState& state, const std::string& email) {
    auto guard = lock_auth_state(state);
    if (state.data(guard).mock) return mock_identify();
    Json body = Json::object();
    body["email"] = email;
    auto reply = TRY(post_sign_in("/v1/auth/identify", body, only_200));
    // A 404 leads on to the password step instead of failing; any other status but 200 is an
    // error.
    if (reply.status == 404) return IdentifyResult{"password", std::nullopt};
    if (reply.status != 200) return std::unexpected(auth_network_error("Could not check that email."));
    if (!reply.body) return std::unexpected(auth_network_error(kInvalidFormat));
    auto parsed = read_identify_reply(*reply.body);
    if (!parsed) return std::unexpected(auth_network_error(kInvalidFormat));
    // Only the exact text "provider" chooses that step. Any other value falls through to the
    // password step, and a label sent with it is ignored.
    if (parsed->next == "provider") return IdentifyResult{"provider", default_provider_label(parsed->label)};
    return IdentifyResult{"password", std::nullopt};
}

Result<LoginOutcome> password_login(AuthState& state, const std::string& email, const std::string& password) {
    auto guard = lock_auth_state(state);
    AuthData& data = state.data(guard);
    if (data.mock) return mock_password_login(data, email, password);
    Json body = Json::object();
    body["email"] = email;
    body["password"] = password;
    auto reply = TRY(post_verify("/v1/auth/password/verify", body, invalid_credentials_error()));
    // The raw text is passed on because the result may be any LoginOutcome; verify_otp, in
    // contrast, accepts nothing but a complete session reply.
    return outcome_from_raw_verify(data, reply);
}

Result<void> request_otp(AuthState& state, const std::string& email) {
    auto guard = lock_auth_state(state);
    AuthData& data = state.data(guard);
    if (data.mock) {
        mock_request_otp(data, email);
        return {};
    }
    Json body = Json::object();
    body["email"] = email;
    // The status alone is of interest, so the predicate refuses the body and the transfer stops at
    // the head.
    auto reply = TRY(post_sign_in("/v1/auth/otp/request", body, [](long) { return false; }));
    // The one status that is reported. Others, 200 and 500 alike, end in success, so success means
    // that the box replied, not that a code was sent.
    if (reply.status == 429) return std::unexpected(rate_limited_error());
    return {};
}

Result<LoginOutcome> verify_otp(AuthState& state, const std::string& email, const std::string& code) {
    auto guard = lock_auth_state(state);
    AuthData& data = state.data(guard);
    if (data.mock) return mock_verify_otp(data, email, code);
    Json body = Json::object();
    body["code"] = code;
    body["email"] = email;
    auto reply = TRY(post_verify("/v1/auth/otp/verify", body, invalid_or_expired_code_error()));
    // TRY unwraps the grant so that it can convert to a LoginOutcome; the Result types themselves
    // differ.
    return TRY(install_verify_response(data, reply));
}

Result<SessionGrant> totp_verify(AuthState& state, const std::string& pre_auth_token,
                                 const std::optional<std::string>& code,
                                 const std::optional<std::string>& recovery_code) {
    auto guard = lock_auth_state(state);
    AuthData& data = state.data(guard);
    if (data.mock) return mock_totp_verify(data, pre_auth_token, code, recovery_code);
    Json body = Json::object();
    // An absent code is left out of the body rather than sent as null. That at least one is
    // present is not checked here; the box has to judge it.
    if (code) body["code"] = *code;
    body["pre_auth_token"] = pre_auth_token;
    if (recovery_code) body["recovery_code"] = *recovery_code;
    auto reply = TRY(post_verify("/v1/auth/totp/verify", body, invalid_code_error()));
    return install_verify_response(data, reply);
}

Result<void> logout(AuthState& state, bool everywhere) {
    auto guard = lock_auth_state(state);
    AuthData& data = state.data(guard);
    // Mock mode has no box to tell, so it goes straight to the local sign-out, even without a
    // session.
    if (!data.mock) {
        // A locked session alone is not enough: the call fails here and nothing is cleared,
        // because there is no access token in use to send.
        if (!data.session) return std::unexpected(not_authenticated_error());
        auto client = TRY(auth_http_client());
        http::Request request;
        request.method = "POST";
        request.url = auth_url(everywhere ? "/v1/auth/logout-all" : "/v1/auth/logout");
        box::bearer_header(request, data.session->access_token);
        // Whatever happens to the request, the user is signed out here.
        (void)auth_send(client, request, [](long) { return false; });
    }
    // Comes after the request, which needs the access token that this clears.
    local_sign_out(data, "[auth] Failed to clear session: ");
    return {};
}

Result<void> change_password(AuthState& state, const std::string& current_password,
                             const std::string& new_password) {
    auto guard = lock_auth_state(state);
    AuthData& data = state.data(guard);
    if (data.mock) return std::unexpected(not_implemented_error());
    if (!data.session) return std::unexpected(not_authenticated_error());
    std::string token = data.session->access_token;
    auto client = TRY(auth_http_client());
    Json body = Json::object();
    body["current_password"] = current_password;
    body["new_password"] = new_password;
    http::Request request = json_post(auth_url("/v1/me/password"), body);
    box::bearer_header(request, token);
    // The body is read only on failure, where its text helps to choose the error.
    Sent sent = auth_send(client, request, [](long s) { return s != 200 && s != 204; });
    if (!sent.reply) return std::unexpected(auth_network_error("Request failed: " + sent.transport_error));
    long status = sent.reply->status;
    if (status == 200 || status == 204) {
        // A successful change also ends the local session, so the user has to sign in again with
        // the new password.
        local_sign_out(data, "[auth] Failed to clear session after password change: ");
        return {};
    }
    // An unread body becomes an empty text, which cannot match "policy" and leaves nothing after
    // the colon in the last message.
    std::string text = body_text(sent.reply->body);
    // Tested before the text, so a 401 means wrong credentials even if its body mentions a policy.
    // A 422 saying "violates policy" gives the policy error, and a 500 saying "oops" gives
    // "Password change failed (HTTP 500): oops".
    if (status == 401) return std::unexpected(invalid_credentials_error());
    if (text.find("policy") != std::string::npos) return std::unexpected(password_policy_error(text));
    return std::unexpected(
        auth_network_error("Password change failed (HTTP " + std::to_string(status) + "): " + text));
}

Result<Capabilities> fetch_capabilities() {
    auto client = TRY(standard_box_client());
    http::Request request;
    request.method = "GET";
    request.url = box_url("/v1/auth/capabilities");
    // Every body is wanted: on success it is parsed, on failure it goes into the status error.
    Sent sent = auth_send(client, request, [](long) { return true; });
    // Uses the forgetting variant, unlike the flows above, so that a box that did not answer is
    // looked up afresh.
    if (!sent.reply) return std::unexpected(network_error_forget("Request failed: " + sent.transport_error));
    long status = sent.reply->status;
    // Any 2xx status is accepted, where the sign-in flows insist on 200. A failed reply whose body
    // could not be read is reported with an empty text.
    if (status < 200 || status > 299) return std::unexpected(status_error(status, sent.reply->body.value_or("")));
    // Since the body was asked for, its absence means a failed read, and body_error holds the
    // reason.
    if (!sent.reply->body)
        return std::unexpected(CommandError{"upstream_error", "Failed to parse response: " + sent.reply->body_error});
    auto parsed = read_capabilities(*sent.reply->body);
    if (!parsed) return std::unexpected(CommandError{"upstream_error", "Failed to parse response: " + parsed.error()});
    return *parsed;
}

}  // namespace orvik::auth

#pragma once
// The sign-in flows: identification, password, e-mail code, two-factor, sign-out, password
// change and capabilities. Each takes the AuthState lock itself (capabilities takes none).
#include <optional>
#include <string>

#include "auth/replies.hpp"
#include "auth/state.hpp"

namespace orvik::auth {

// "Microsoft Entra ID" when the box gives no label.
std::string default_provider_label(const std::optional<std::string>& label);

Result<IdentifyResult> identify(AuthState& state, const std::string& email);
Result<LoginOutcome> password_login(AuthState& state, const std::string& email, const std::string& password);
Result<void> request_otp(AuthState& state, const std::string& email);
Result<LoginOutcome> verify_otp(AuthState& state, const std::string& email, const std::string& code);
Result<SessionGrant> totp_verify(AuthState& state, const std::string& pre_auth_token,
                                 const std::optional<std::string>& code,
                                 const std::optional<std::string>& recovery_code);
Result<void> logout(AuthState& state, bool everywhere);
Result<void> change_password(AuthState& state, const std::string& current_password,
                             const std::string& new_password);
Result<Capabilities> fetch_capabilities();

}  // namespace orvik::auth

#pragma once
// The mock sign-in back end (ORVIK_AUTH_MODE=mock): answers the sign-in commands locally.
// Every function runs with the AuthState lock held by its caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/replies.hpp"
#include "auth/state.hpp"

namespace orvik::auth {

inline constexpr const char* kMockEmailDomain = "mock.orvik.invalid";

std::string mock_user_id(std::string_view email);  // "user_" + 16 hex, stable per address
std::string random_uuid_v4();                       // 36 lower-case characters

Result<LoginOutcome> mock_refresh_session(AuthData& data);
IdentifyResult mock_identify();
void mock_request_otp(AuthData& data, const std::string& email);
Result<LoginOutcome> mock_verify_otp(AuthData& data, const std::string& email, const std::string& code);
Result<LoginOutcome> mock_password_login(AuthData& data, const std::string& email, const std::string& password);
Result<SessionGrant> mock_totp_verify(AuthData& data, const std::string& pre_auth_token,
                                      const std::optional<std::string>& code,
                                      const std::optional<std::string>& recovery_code);

}  // namespace orvik::auth

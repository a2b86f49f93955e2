#pragma once
// The account's box requests: one signed-in exchange each, the reply read strictly into its
// record and written to the page in the record's field order.
#include <cstdint>
#include <optional>
#include <string>

#include "box_transport/signed.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace orvik::account {

// GET /v1/me → MeView.
Result<Json> get_me(const box::AccessTokens& tokens);
// GET /v1/me/usage[?days=N] → UsageView; without days the path has no "?".
Result<Json> get_usage(const box::AccessTokens& tokens, std::optional<std::uint32_t> days);
// GET /v1/me/leaderboard[?days=N] → LeaderboardView.
Result<Json> get_leaderboard(const box::AccessTokens& tokens, std::optional<std::uint32_t> days);

// GET /v1/me/api-keys → [ApiKeyView].
Result<Json> list_api_keys(const box::AccessTokens& tokens);
// POST /v1/me/api-keys → CreatedApiKeyView. The whole key is in the answer only: an error text
// never quotes the reply's texts.
Result<Json> create_api_key(const box::AccessTokens& tokens, const std::string& name,
                            const std::optional<std::string>& expires_at);
// DELETE /v1/me/api-keys/{id} (the id one path segment) → null; the reply body is not looked at.
Result<Json> revoke_api_key(const box::AccessTokens& tokens, const std::string& key_id);

// POST /v1/me/totp/enroll (no body) → TotpEnrollment; POST /v1/me/totp/confirm → TotpConfirmResult.
// Bare replies; the secret, the URI and the recovery codes are passed through, never quoted.
Result<Json> totp_enroll(const box::AccessTokens& tokens);
Result<Json> totp_confirm(const box::AccessTokens& tokens, const std::string& code);

// The creation body: {"expires_at"?, "name"}, the texts unchanged, expires_at only when given.
Json create_key_body(const std::string& name, const std::optional<std::string>& expires_at);

}  // namespace orvik::account

/*
 * Moves the locked session into use after the device-owner check, holding the state lock
 * throughout so that no other holder can clear or replace it while the prompt is open.
 */
#include "auth/unlock.hpp"

#include "auth/debug.hpp"

namespace orvik::auth {

CommandError biometric_failed_error() { return {"biometric_failed", "Biometric check failed."}; }

Result<void> biometric_prompt(platform::Services& platform) {
    if (!platform.check_device_owner(kUnlockReason)) return std::unexpected(biometric_failed_error());
    return {};
}

Result<SessionGrant> biometric_unlock(AuthState& state, platform::Services& platform) {
    auto guard = lock_auth_state(state);
    AuthData& data = state.data(guard);
    if (!data.locked_session) return std::unexpected(not_authenticated_error());
    // A failed check returns here and leaves the locked session in place for another try.
    TRY(biometric_prompt(platform));
    data.session = std::move(*data.locked_session);
    data.locked_session.reset();
    // A failed save is only logged, since the unlock has already taken effect in memory.
    if (auto saved = save_session(*data.session); !saved)
        auth_log("[auth] Failed to save session after unlock: " + saved.error());
    return SessionGrant{data.session->user, seconds_left(data.session->expires_at_unix), false};
}

}  // namespace orvik::auth

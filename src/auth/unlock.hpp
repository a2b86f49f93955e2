#pragma once
// Unlocking the stored session: the user proves to the system that they own the device, and
// the session loaded locked at start-up becomes the one in use.
#include "auth/replies.hpp"
#include "auth/state.hpp"
#include "platform/platform.hpp"

namespace orvik::auth {

inline constexpr char kUnlockReason[] = "Unlock Orvik";

CommandError biometric_failed_error();  // "biometric_failed", "Biometric check failed."

// The system's device-owner check with the reason "Unlock Orvik"; blocks until it ends.
Result<void> biometric_prompt(platform::Services& platform);

// Holds the AuthState lock while the system's dialog is up. Without a locked session it
// answers "not_authenticated" and asks nothing.
Result<SessionGrant> biometric_unlock(AuthState& state, platform::Services& platform);

}  // namespace orvik::auth

#pragma once
// The system's store of secrets: on Linux the Secret Service (GNOME Keyring, KeePassXC, …)
// reached over the session bus through libsecret. One entry per name, holding one UTF-8 text,
// kept in the default collection under the app's schema with the attribute "name".
//
// The calls block (a locked collection may ask the user to unlock it): never call them on the
// main thread. There is no fallback: without a Secret Service the calls fail, and nothing is
// written anywhere else. Error texts are the service's description and never hold a secret.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::platform::secret {

// The schema name every entry of the app carries ("xdg:schema" to other tools).
inline constexpr const char* kSchema = "viz.uvidaruda.didezev.Secret";

// The error text of a call that found no Secret Service to ask: no session bus, or none of its
// programs owns or can be started for the service's name (no keyring is running).
inline constexpr std::string_view kNoService = "no Secret Service is running";

// The text stored under `name`, or nullopt when there is none.
std::expected<std::optional<std::string>, std::string> read(std::string_view name);

// Stores `value` under `name` (replacing an earlier one), labelled `label` in keyring tools.
// The value must not contain a NUL byte (the service keeps C strings).
std::expected<void, std::string> write(std::string_view name, std::string_view label, std::string_view value);

// Removes the entry of `name`; an entry that does not exist counts as removed.
std::expected<void, std::string> remove(std::string_view name);

}  // namespace orvik::platform::secret

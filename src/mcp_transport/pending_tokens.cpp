/*
 * Reads and replaces one secret store entry that holds the pending tokens as a single text. The
 * text is not parsed here; a write checks only its size and for NUL characters, and store failures
 * in either direction become a CommandError through store_error.
 */
#include "mcp_transport/pending_tokens.hpp"

#include "core/text.hpp"
#include "platform/secret/secret_store.hpp"

namespace orvik::mcp {
namespace {

// The service's own description; it never holds the stored text. Without any keyring the
// user is told what that means for the secret.
CommandError store_error(const std::string& why) {
    if (why == platform::secret::kNoService)
        return CommandError{"internal_error",
                            "No keyring is running on this computer (such as GNOME Keyring), so the secret cannot be "
                            "kept here until the server is approved. Start a keyring and ask again, or ask without the "
                            "secret and enter it once the server is approved."};
    return CommandError{"internal_error", "Secret store unavailable: " + why};
}

}  // namespace

Result<Json> read_pending_tokens() {
    auto value = platform::secret::read(kPendingTokensEntry);
    if (!value) return std::unexpected(store_error(value.error()));
    // Two levels: the outer value tells whether the store answered, the inner one whether the
    // entry exists. A missing entry is null, not an error.
    if (!*value) return Json(nullptr);
    return Json(text::utf8_lossy(**value));
}

Result<Json> write_pending_tokens(std::string_view value) {
    // Counts bytes, not characters: 1,048,576 pass, one more is refused. Both checks come before
    // the store call, so a refused value leaves the earlier entry as it was.
    if (value.size() > kMaxPendingTokensBytes)
        return fail("bad_request", "The pending tokens are larger than 1 MiB.");
    if (value.find('\0') != std::string_view::npos)
        return fail("bad_request", "The pending tokens contain a NUL character.");
    auto stored = platform::secret::write(kPendingTokensEntry, kPendingTokensLabel, value);
    if (!stored) return std::unexpected(store_error(stored.error()));
    return Json(nullptr);
}

}  // namespace orvik::mcp

#pragma once
// Self-update: the release manifest, its minisign signature and the atomic replacement of the
// installed executable.
//
// Release manifest (JSON, served at each update endpoint):
//   {"version": "0.6.0",                       semantic version of the release (required)
//    "notes": "…",                             release notes, plain text (optional)
//    "date": "2025-02-01T10:00:00Z",           publication date (optional)
//    "url": "https://…/orvik-0.6.0",            the new executable, HTTPS only (required)
//    "signature": "untrusted comment: …\n…"}   the minisign signature file of that download (required)
// Unknown members are ignored; a duplicated member or a wrong type makes the manifest invalid.
//
// The signature is minisign's prehashed form: Ed25519 over the BLAKE2b-512 of the file, by the
// configured key (its key id must match), plus the trusted comment's own Ed25519 signature.
// An update is installed only after both verify; until then the executable is not touched.
//
// The manifest is not signed, so the release's version is taken from what is: the trusted
// comment reads "orvik <version>", optionally followed by a space and more text
// (`minisign -S … -t "orvik 0.6.0"`). The manifest's version must be that same text, and a
// release is taken only when that version is newer than the running one.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orvik::shell::update {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    std::array<std::uint8_t, 2> algorithm{};
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> date;
    std::string url;
    std::string signature;
};

struct Settings {
    std::vector<std::string> endpoints;
    std::string pubkey;                    // Base64 of the minisign public-key file
    std::optional<std::string> ca_file;   // test builds: the loopback update server's certificate
};

// Builds without an update service are configured with endpoints on this domain (which never
// resolves); the updater then answers that updates are not available in this build.
inline constexpr std::string_view kPlaceholderUpdateDomain = "orvik.invalid";

// The bound on a release manifest and on a downloaded executable.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
inline constexpr std::uint64_t kMaxArtifactBytes = 512ull << 20;

// The configured key: Base64 of the two-line minisign public-key file (Base64 throughout as
// text::base64_decode reads it).
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file);
// A minisign signature file (four lines).
std::expected<Signature, std::string> parse_signature(std::string_view text);
// Verifies the file at `path` against the signature and key.
std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& sig,
                                             const std::filesystem::path& path);
// Verifies the trusted comment's signature (it needs no file) and answers the version it names.
std::expected<std::string, std::string> signed_version(const PublicKey& key, const Signature& sig);
// The release's signed version, which must be the manifest's own.
std::expected<std::string, std::string> release_version(const PublicKey& key, const Release& release);

std::expected<Release, std::string> parse_manifest(std::string_view text);

// -1, 0 or 1 by semantic-version precedence; nullopt when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// What the page receives from a check: version, currentVersion, date, body, rawJson.
Json update_metadata(const Release& release, const Json& raw, std::string_view current_version);

// Asks the endpoints in order; the first valid manifest (its version the signed one) answers.
// Its release when it is newer than `current_version`, else nullopt. `raw` receives the
// manifest as served.
std::expected<std::optional<Release>, std::string> check(const Settings& settings, std::string_view current_version,
                                                         Json* raw = nullptr);

// Download events: ("Started", contentLength or nullopt), ("Progress", chunk bytes), ("Finished", nullopt).
using ProgressFn = std::function<void(std::string_view event, std::optional<std::uint64_t> value)>;

// Downloads the release beside `target` into a temporary file (".orvik-update-XXXXXX") and
// verifies it; answers that file. A release whose signed version is not newer than
// `current_version` is refused before anything is fetched. Nothing is left behind on failure,
// and stale downloads of earlier runs are removed then too.
std::expected<std::filesystem::path, std::string> download(const Settings& settings, const Release& release,
                                                           std::string_view current_version,
                                                           const std::filesystem::path& target,
                                                           const ProgressFn& progress);

// Removes the downloads that earlier runs left in `folder` (killed mid-download): regular files
// named ".orvik-update-" and six letters or digits, owned by this user, not followed through a
// link, and not held by a download still running (each holds a lock on its file). Answers how
// many were removed.
std::size_t remove_stale_downloads(const std::filesystem::path& folder);

// Puts a verified download in place of `target` in one rename, keeping the target's mode.
// On failure the download is removed and `target` is left as it was.
std::expected<void, std::string> install(const std::filesystem::path& downloaded, const std::filesystem::path& target);

// The executable this process was started from, read once at start (before any update can
// replace it).
const std::filesystem::path& installed_executable();

}  // namespace orvik::shell::update

/*
 * Finds a newer release, downloads and verifies it, and swaps it in for the installed executable.
 * The calls belong in the order check, download, install: check picks a release from the first
 * endpoint with an acceptable manifest, download streams the file beside the target and verifies
 * it, and install renames that file into place without checking any signature itself. Both check
 * and download hold the manifest's version against the signed comment, so a Release handed
 * straight to download gets the same test. Failures travel back as text in std::expected.
 * Concurrent processes share only the target's folder, where a file lock tells a live download
 * from an abandoned one.
 */
#include "shell/self_update.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>

#include "core/record.hpp"
#include "core/text.hpp"

namespace orvik::shell::update {

namespace {

// ---- the minisign files ----

std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. A final newline adds no
    // empty line: "a\n" gives one line, while "a\n\n" gives "a" and an empty one.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Does no bounds check: the caller must already know that `from` holds at least at + N bytes. The
// parsers below compare the decoded size with an exact number first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, const std::vector<std::uint8_t>& from, std::size_t at) {
    std::memcpy(to.data(), from.data() + at, N);
}

// Reads errno at the moment of the call, so it belongs directly after the failed system call,
// before anything else can overwrite the value.
std::string errno_text() { return std::strerror(errno); }

// ---- crypto ----

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// `sig` must point at 64 readable bytes, since the length is fixed in the call below. A setup
// failure and a wrong signature both answer false, so a caller can't mistake an OpenSSL error for
// a match.
bool ed25519_verify(const PublicKey& key, const std::uint8_t* sig, const std::uint8_t* msg, std::size_t len) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL rejects a
    // separate digest for this key type. It also takes the message in one piece, hence the single
    // EVP_DigestVerify call.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

// Hashes the file in 64 KiB pieces, so memory use doesn't grow with a download that may reach 512
// MiB.
std::expected<std::array<std::uint8_t, 64>, std::string> blake2b_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("cannot read the download: " + errno_text());
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) == 1;
    std::vector<char> buf(1 << 16);
    while (ok) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        // A signal can interrupt the read before any byte arrives; that is no failure, and the
        // same position is read again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::unexpected("cannot read the download: " + errno_text());
        }
        if (n == 0) break;
        ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) == 1;
    }
    ::close(fd);
    std::array<std::uint8_t, 64> digest{};
    unsigned int len = 0;
    // `ok` gathers the context, init and update failures from above, so that they all leave
    // through this one exit after the descriptor is closed. The length must be the full 64 bytes
    // of the array.
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != 64)
        return std::unexpected(std::string("cannot hash the download"));
    return digest;
}

// ---- versions ----

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
};

// Accepts an optional leading "v" and surrounding whitespace. Build metadata after "+" must be
// well formed but is not captured, so it plays no part in comparisons: "1.2.3+a" and "1.2.3+b"
// compare equal.
std::optional<Version> parse_version(std::string_view text) {
    static const std::regex re(R"(^v?(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$)");
    std::string s(text);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    s.erase(0, s.find_first_not_of(" \t\r\n"));
    std::smatch m;
    if (!std::regex_match(s, m, re)) return std::nullopt;
    Version v;
    // The pattern allows any number of digits, and stoull throws when they exceed 64 bits. Such
    // text counts as no version instead of wrapping round to a small number.
    try {
        v.major = std::stoull(m[1]);
        v.minor = std::stoull(m[2]);
        v.patch = std::stoull(m[3]);
    } catch (...) {
        return std::nullopt;
    }
    std::string pre = m[4];
    std::size_t start = 0;
    // Splits the pre-release at its dots: "rc.1" becomes "rc" and "1". Empty parts are dropped, so
    // "rc..1" gives the same two.
    while (start <= pre.size() && !pre.empty()) {
        auto dot = pre.find('.', start);
        std::string part = pre.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!part.empty()) v.pre.push_back(part);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return v;
}

bool numeric(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// Orders two pre-release parts: numbers by value, a number below a word, and words by their bytes.
// So "2" < "10" < "alpha" < "beta".
int compare_part(const std::string& a, const std::string& b) {
    bool na = numeric(a), nb = numeric(b);
    if (na && nb) {
        // Without leading zeros the longer number is the larger.
        auto strip = [](const std::string& s) { return s.substr(std::min(s.find_first_not_of('0'), s.size() - 1)); };
        // Comparing digits as text avoids any overflow on long numbers. "007" becomes "7", and
        // "000" keeps its last digit as "0"; with equal lengths, text order is number order.
        std::string x = strip(a), y = strip(b);
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (na) return -1;
    if (nb) return 1;
    return a < b ? -1 : a > b ? 1 : 0;
}

// ---- HTTP ----

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// curl_global_init must run before any handle exists, and older libcurl builds don't make it
// thread-safe. Each request here goes through https_handle, so one flag covers them.
std::once_flag curl_once;

// Sets what both kinds of request share; the caller adds its write callback. There is no limit on
// total time here: fetch_manifest sets one, while a large download may run as long as data keeps
// arriving. Null when libcurl can't make a handle.
std::unique_ptr<CURL, CurlFree> https_handle(const Settings& settings, const std::string& url) {
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
    if (!h) return h;
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are followed, so they need their own protocol limit; with it, an HTTPS address
    // can't lead on to plain HTTP.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    // A stalled transfer ends: less than one byte a second for 30 seconds.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Orvik updater");
    if (settings.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file->c_str());
    return h;
}

bool is_https(std::string_view url) {
    if (url.size() < 8) return false;
    std::string head(url.substr(0, 8));
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return head == "https://";
}

// A transfer error takes precedence, because the HTTP status may be missing or misleading when the
// transfer itself broke off.
std::string status_text(CURL* c, CURLcode rc) {
    if (rc != CURLE_OK) return curl_easy_strerror(rc);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return "HTTP " + std::to_string(status);
}

struct TextSink {
    std::string body;
    bool too_big = false;
};

// libcurl reads a return value other than `len` as an order to abort. The bound is tested before
// appending, so the body never exceeds it; a manifest of exactly 1048576 bytes still fits.
std::size_t text_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<TextSink*>(user);
    std::size_t len = size * n;
    if (sink->body.size() + len > kMaxManifestBytes) {
        sink->too_big = true;
        return 0;
    }
    sink->body.append(data, len);
    return len;
}

std::expected<std::string, std::string> fetch_manifest(const Settings& settings, const std::string& url) {
    if (!is_https(url)) return std::unexpected(url + ": not an HTTPS address");
    auto h = https_handle(settings, url);
    if (!h) return std::unexpected(std::string("cannot start a request"));
    TextSink sink;
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, text_write);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(h.get());
    // Comes before the look at `rc`, which after an abort by text_write holds only a general write
    // error.
    if (sink.too_big) return std::unexpected(url + ": the manifest is larger than 1 MiB");
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    // Only 200 counts: another success status, such as 204, is refused as well.
    if (rc != CURLE_OK || status != 200) return std::unexpected(url + ": " + status_text(h.get(), rc));
    return std::move(sink.body);
}

// State that download shares with file_write during one transfer. It borrows the descriptor, the
// handle and the progress function, and owns none of them. A non-empty `error` means the callback
// itself stopped the transfer.
struct FileSink {
    int fd = -1;
    CURL* handle = nullptr;
    const ProgressFn* progress = nullptr;
    bool started = false;
    std::uint64_t written = 0;
    std::string error;
};

// Called from the first accepted chunk and again after the transfer; `started` makes the event go
// out once. libcurl gives -1 for an unknown length, which is passed on as nullopt.
void announce_start(FileSink& sink) {
    if (sink.started) return;
    sink.started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (*sink.progress)
        (*sink.progress)("Started", length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                                : std::nullopt);
}

std::size_t file_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<FileSink*>(user);
    std::size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    // Tested before anything is written, so an error page's body never lands in the file or raises
    // a progress event.
    if (status != 200) {
        sink->error = "HTTP " + std::to_string(status);
        return 0;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // A declared length over the bound stops the transfer at its first chunk. The running total
    // catches a server that declares no length or sends more than it said.
    if (sink->written + len > kMaxArtifactBytes ||
        (length > 0 && static_cast<std::uint64_t>(length) > kMaxArtifactBytes)) {
        sink->error = "the download is larger than 512 MiB";
        return 0;
    }
    announce_start(*sink);
    // write may take only part of the buffer, so `done` moves forward by what was accepted until
    // the whole chunk is stored.
    for (std::size_t done = 0; done < len;) {
        ssize_t w = ::write(sink->fd, data + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            sink->error = "cannot write the download: " + errno_text();
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    sink->written += len;
    // The value is this chunk's size, not the total so far; a listener has to add them up.
    if (*sink->progress) (*sink->progress)("Progress", len);
    return len;
}

}  // namespace

// Two layers of Base64: the outer one wraps the whole key file, the inner one its key line.
// Comment and blank lines are skipped, and exactly one key line must remain.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file) {
    auto file = text::base64_decode(base64_file);
    if (!file) return std::unexpected(std::string("the update key is not Base64"));
    std::string text(file->begin(), file->end());
    auto lines = lines_of(text);
    std::optional<std::string_view> key_line;
    for (auto line : lines) {
        if (line.empty() || line.starts_with("untrusted comment:")) continue;
        if (key_line) return std::unexpected(std::string("the update key has more than one key line"));
        key_line = line;
    }
    if (!key_line) return std::unexpected(std::string("the update key has no key line"));
    // The local string `text` doesn't hide the namespace here, because a name before :: is looked
    // up among namespaces and types only.
    auto raw = text::base64_decode(*key_line);
    // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which gives the offsets 2 and 10
    // below. A public key is marked "Ed", while a prehashed signature is marked "ED".
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected(std::string("the update key is not a minisign Ed25519 public key"));
    PublicKey key;
    copy_into(key.key_id, *raw, 2);
    copy_into(key.key, *raw, 10);
    return key;
}

// Checks the form only; nothing is verified until verify_file or signed_version gets the result.
// Blank lines at the end are tolerated, but the four lines must otherwise stand in their fixed
// order.
std::expected<Signature, std::string> parse_signature(std::string_view text) {
    auto lines = lines_of(text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
        return std::unexpected(std::string("the update's signature is not a minisign signature"));
    auto sig = text::base64_decode(lines[1]);
    auto global = text::base64_decode(lines[3]);
    // The first blob is 2 + 8 + 64 = 74 bytes: algorithm, key id, signature. The second is the
    // bare 64-byte signature over the comment. These exact sizes are what make the copies below
    // stay in bounds.
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        return std::unexpected(std::string("the update's signature is not a minisign signature"));
    Signature s;
    copy_into(s.algorithm, *sig, 0);
    if (s.algorithm[0] != 'E' || s.algorithm[1] != 'D')
        return std::unexpected(std::string("the update's signature is not of the prehashed (BLAKE2b) kind"));
    copy_into(s.key_id, *sig, 2);
    copy_into(s.signature, *sig, 10);
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_into(s.global_signature, *global, 0);
    return s;
}

namespace {

std::expected<void, std::string> verify_comment(const PublicKey& key, const Signature& sig) {
    if (sig.key_id != key.key_id) return std::unexpected(std::string("the update is signed with another key"));
    // The signed message is the 64 signature bytes followed by the comment's text, which ties the
    // comment to this one file signature. For "orvik 0.6.0" that makes 64 + 11 = 75 bytes.
    std::vector<std::uint8_t> signed_comment(sig.signature.begin(), sig.signature.end());
    signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (!ed25519_verify(key, sig.global_signature.data(), signed_comment.data(), signed_comment.size()))
        return std::unexpected(std::string("the update's trusted comment does not match its signature"));
    return {};
}

}  // namespace

std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& sig,
                                             const std::filesystem::path& path) {
    if (sig.key_id != key.key_id) return std::unexpected(std::string("the update is signed with another key"));
    // In the prehashed form the signed message is the 64-byte digest, not the file's contents. The
    // comment is verified as well before the file is accepted.
    auto digest = blake2b_file(path);
    if (!digest) return std::unexpected(digest.error());
    if (!ed25519_verify(key, sig.signature.data(), digest->data(), digest->size()))
        return std::unexpected(std::string("the update's signature does not match the download"));
    return verify_comment(key, sig);
}

std::expected<std::string, std::string> signed_version(const PublicKey& key, const Signature& sig) {
    // The signature is verified before the comment is read, so no unverified text is ever returned
    // as a version.
    if (auto ok = verify_comment(key, sig); !ok) return std::unexpected(ok.error());
    constexpr std::string_view kPrefix = "orvik ";
    std::string_view comment = sig.trusted_comment;
    std::string_view version;
    if (comment.starts_with(kPrefix)) {
        version = comment.substr(kPrefix.size());
        // Cuts at the next space, or keeps the rest when there is none: "orvik 0.6.0 stable" gives
        // "0.6.0". Two spaces after "orvik" give an empty version, which is refused below.
        version = version.substr(0, version.find(' '));
    }
    if (version.empty() || !parse_version(version))
        return std::unexpected(std::string("the update's trusted comment names no version (it must read \"orvik <version>\")"));
    return std::string(version);
}

namespace {

// The version the signature's trusted comment names, when it is the manifest's own.
std::expected<std::string, std::string> release_version(const PublicKey& key, const Signature& sig,
                                                        const Release& release) {
    auto version = signed_version(key, sig);
    if (!version) return std::unexpected(version.error());
    // Compared as text, not by precedence: "v0.6.0" against a signed "0.6.0" is refused, though
    // compare_versions would call them equal.
    if (*version != release.version)
        return std::unexpected("the manifest's version " + release.version + " is not the signed version " + *version);
    return version;
}

}  // namespace

std::expected<std::string, std::string> release_version(const PublicKey& key, const Release& release) {
    auto sig = parse_signature(release.signature);
    if (!sig) return std::unexpected(sig.error());
    return release_version(key, *sig, release);
}

// Ties the JSON member names to the fields of Release. `notes` and `date` are marked Nullable, in
// step with their optional types; a new field of Release needs an entry here to be read.
constexpr auto record_table(records::Of<Release>) {
    using enum records::Need;
    return records::table("struct Release", records::field("version", &Release::version),
                          records::field("notes", &Release::notes, Nullable),
                          records::field("date", &Release::date, Nullable), records::field("url", &Release::url),
                          records::field("signature", &Release::signature));
}

// Checks form only: a result has a readable version, an HTTPS address and a well-formed signature,
// but no signature has been verified. check calls release_version for that.
std::expected<Release, std::string> parse_manifest(std::string_view text) {
    auto release = records::parse<Release>(text);
    if (!release) return std::unexpected("invalid release manifest: " + release.error());
    if (!parse_version(release->version))
        return std::unexpected("invalid release manifest: version \"" + release->version + "\" is not a version");
    if (!is_https(release->url)) return std::unexpected(std::string("invalid release manifest: the url is not HTTPS"));
    if (auto sig = parse_signature(release->signature); !sig)
        return std::unexpected("invalid release manifest: " + sig.error());
    return release;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto va = parse_version(a), vb = parse_version(b);
    if (!va || !vb) return std::nullopt;
    // The first differing number decides, compared as integers: 1.10.0 is above 1.9.0.
    for (auto [x, y] : {std::pair{va->major, vb->major}, {va->minor, vb->minor}, {va->patch, vb->patch}})
        if (x != y) return x < y ? -1 : 1;
    if (va->pre.empty() && vb->pre.empty()) return 0;
    // With equal numbers, a finished release ranks above its own pre-releases: 1.0.0 is newer than
    // 1.0.0-rc.1.
    if (va->pre.empty()) return 1;
    if (vb->pre.empty()) return -1;
    for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i)
        if (int c = compare_part(va->pre[i], vb->pre[i])) return c;
    // All shared parts are equal here, so the longer list wins: "rc.1" is newer than "rc".
    if (va->pre.size() == vb->pre.size()) return 0;
    return va->pre.size() < vb->pre.size() ? -1 : 1;
}

Json update_metadata(const Release& release, const Json& raw, std::string_view current_version) {
    Json j = Json::object();
    j["version"] = release.version;
    j["currentVersion"] = std::string(current_version);
    // A missing date becomes null, while missing notes become an empty string, so `body` is always
    // text.
    j["date"] = release.date ? Json(*release.date) : Json(nullptr);
    j["body"] = release.notes.value_or("");
    j["rawJson"] = raw;
    return j;
}

std::expected<std::optional<Release>, std::string> check(const Settings& settings, std::string_view current_version,
                                                         Json* raw) {
    auto key = parse_public_key(settings.pubkey);
    if (!key) return std::unexpected(key.error());
    // Holds the latest failure only. With several failing endpoints, the final message names the
    // last one; with no endpoints at all, this initial text shows.
    std::string last = "no update endpoints";
    for (const auto& url : settings.endpoints) {
        auto body = fetch_manifest(settings, url);
        if (!body) {
            last = body.error();
            continue;
        }
        auto release = parse_manifest(*body);
        if (!release) {
            last = url + ": " + release.error();
            continue;
        }
        if (auto version = release_version(*key, *release); !version) {
            last = url + ": " + version.error();
            continue;
        }
        // Filled before the comparison, so the caller gets the manifest even when it offers
        // nothing newer.
        if (raw) *raw = parse_strict(*body).value_or(Json::object());
        auto order = compare_versions(release->version, current_version);
        // The first acceptable manifest settles the matter: if it isn't newer, later endpoints are
        // not asked. A `current_version` that can't be parsed gives no order and is answered as no
        // update.
        if (order && *order > 0) return std::optional<Release>(std::move(*release));
        return std::optional<Release>();
    }
    return std::unexpected("Could not fetch a valid release manifest: " + last);
}

std::expected<std::filesystem::path, std::string> download(const Settings& settings, const Release& release,
                                                           std::string_view current_version,
                                                           const std::filesystem::path& target,
                                                           const ProgressFn& progress) {
    auto key = parse_public_key(settings.pubkey);
    if (!key) return std::unexpected(key.error());
    auto sig = parse_signature(release.signature);
    if (!sig) return std::unexpected(sig.error());
    auto version = release_version(*key, *sig, release);
    if (!version) return std::unexpected(version.error());
    // The signed version is compared, so an older release with a genuine signature can't be
    // brought back. Unlike in check, an unreadable `current_version` is an error here.
    auto order = compare_versions(*version, current_version);
    if (!order || *order <= 0)
        return std::unexpected("the release " + *version + " is not newer than the running " + std::string(current_version));
    if (!is_https(release.url)) return std::unexpected(std::string("the download address is not HTTPS"));

    const std::filesystem::path folder = target.parent_path();
    // The file sits in the target's own folder because rename, which install relies on, is atomic
    // only within one filesystem.
    std::string pattern = (folder / ".orvik-update-XXXXXX").string();
    // mkostemp replaces the six X's in place, so `pattern` holds the real name only after this
    // call.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        std::string text = "cannot write the update beside " + target.string() + ": " + errno_text();
        remove_stale_downloads(folder);
        return std::unexpected(std::move(text));
    }
    // Held while this download owns the file: a sweep of stale ones passes it by.
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    std::filesystem::path temp = pattern;
    // The shared exit for failures once the temporary file exists. Callers build the message
    // first, so errno is read before unlink and close can change it.
    auto fail = [&](std::string text) -> std::expected<std::filesystem::path, std::string> {
        ::unlink(temp.c_str());
        if (fd >= 0) ::close(fd);
        remove_stale_downloads(folder);
        return std::unexpected(std::move(text));
    };

    auto h = https_handle(settings, release.url);
    if (!h) return fail("cannot start a request");
    FileSink sink;
    sink.fd = fd;
    sink.handle = h.get();
    sink.progress = &progress;
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, file_write);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(h.get());
    // The callback's own reason comes first, since `rc` would say only that writing failed.
    if (!sink.error.empty()) return fail("download failed: " + sink.error);
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) return fail("download failed: " + status_text(h.get(), rc));
    announce_start(sink);  // an empty body still starts
    // Forces the data to disk before install can rename the file, so that a crash can't leave the
    // target's name on a partly written executable.
    if (::fsync(fd) != 0) return fail("cannot write the download: " + errno_text());
    // Marks the end of the transfer, not success: the signature is checked after it, and the call
    // can still fail.
    if (progress) progress("Finished", std::nullopt);
    if (auto ok = verify_file(*key, *sig, temp); !ok) return fail(ok.error());
    ::close(fd);
    return temp;
}

std::size_t remove_stale_downloads(const std::filesystem::path& folder) {
    constexpr std::string_view kPrefix = ".orvik-update-";
    // Matches exactly what download creates: 14 characters of prefix and six letters or digits, 20
    // in all. Other files in the folder are left alone.
    auto stale_name = [&](std::string_view name) {
        if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix)) return false;
        for (char c : name.substr(kPrefix.size()))
            if (!std::isalnum(static_cast<unsigned char>(c))) return false;
        return true;
    };
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    // closedir also closes the descriptor its listing was made from. The duplicate leaves `dir`
    // open for the calls below, which work relative to the folder even if its path changes.
    DIR* listing = ::fdopendir(::dup(dir));
    if (!listing) {
        ::close(dir);
        return 0;
    }
    // Names are collected first and deleted later, because a listing may behave unpredictably
    // while its folder changes.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(listing))
        if (stale_name(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(listing);

    std::size_t removed = 0;
    const uid_t me = ::getuid();
    for (const auto& name : names) {
        struct stat before{};
        if (::fstatat(dir, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(before.st_mode) || before.st_uid != me) continue;
        // O_NOFOLLOW refuses a link put in place since the check above, and O_NONBLOCK keeps the
        // open from hanging on a pipe. The device and inode numbers are then compared to catch any
        // other swap.
        int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held{};
        // The same file as looked at, and no download of a running process holds it.
        bool ours = ::fstat(fd, &held) == 0 && held.st_ino == before.st_ino && held.st_dev == before.st_dev &&
                    ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        // A flock ends with the process that held it, so the file of a killed download can be
        // locked here, while that of a running one can't.
        if (ours && ::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
        ::close(fd);
    }
    ::close(dir);
    return removed;
}

// Expects a file that download has already verified. On failure it deletes `downloaded`, so a
// retry needs a new download.
std::expected<void, std::string> install(const std::filesystem::path& downloaded, const std::filesystem::path& target) {
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        ::unlink(downloaded.c_str());
        remove_stale_downloads(downloaded.parent_path());
        return std::unexpected(std::move(text));
    };
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) return fail("cannot read " + target.string() + ": " + errno_text());
    // mkostemp creates files as 0600, which couldn't be executed. The mask drops the file-type
    // bits: 0100755 becomes 0755. This comes before the rename, so the target never appears
    // without its proper mode.
    if (::chmod(downloaded.c_str(), st.st_mode & 07777) != 0)
        return fail("cannot prepare the update: " + errno_text());
    // Other processes see either the old file or the new one under this name. A running program
    // keeps the old file open and isn't disturbed.
    if (::rename(downloaded.c_str(), target.c_str()) != 0)
        return fail("cannot replace " + target.string() + ": " + errno_text());
    // Syncing the folder makes the rename itself last through a crash. Failure is ignored, because
    // the swap has already happened.
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// Read at the first call and kept, so that call must come before install: once the running file is
// replaced, Linux reports the link with " (deleted)" added.
const std::filesystem::path& installed_executable() {
    static const std::filesystem::path path = [] {
        char buf[4096];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        // readlink adds no terminator, so the length it returns sets the end of the string. On
        // failure the path is empty.
        return std::filesystem::path(n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string());
    }();
    return path;
}

}  // namespace orvik::shell::update

/*
 * Stands in for the box by answering the sign-in commands in memory. Code, password and two-factor
 * sign-ins each build a UserInfo and hand it to install, which puts a session with random tokens
 * into AuthData and saves it. One-time codes wait in data.mock->otp_codes, so a code must be
 * requested for an address before it can be verified, and data.mock must be set for both calls.
 * User ids come from a hash of the address, except after a two-factor sign-in, where they are
 * random.
 */
#include "auth/mock.hpp"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "auth/debug.hpp"

namespace orvik::auth {
namespace {

constexpr std::uint64_t kMockLifetime = 900;

// b must lie between 1 and 63, since 0 would shift by 64, which is undefined; the rounds use 13 to
// 32.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Sip {
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                  v3 = 0x7465646279746573ULL;  // key of sixteen zero bytes
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    // The word goes into v3 before the round and into v0 after it; swapping the two changes every
    // hash.
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// SipHash-1-3 with a zero key.
std::uint64_t siphash13(const std::string& bytes) {
    Sip s;
    std::size_t n = bytes.size();
    // With 21 bytes, whole is 16 and five bytes are left for the last word.
    std::size_t whole = n - n % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        // Reads from the highest byte down, so the first byte ends up lowest on any host byte
        // order.
        for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(bytes[i + k]);
        s.compress(m);
    }
    // The last word holds the length modulo 256 in its top byte and up to seven leftover bytes
    // below. For 21 bytes the top byte is 0x15 and bytes 16 to 20 fill bits 0 to 39.
    std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
    for (std::size_t k = 0; k < n % 8; ++k) b |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[whole + k])) << (8 * k);
    s.compress(b);
    s.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Ends the process when no randomness is available, so callers need no error path and never see an
// unfilled buffer.
void random_bytes(unsigned char* out, int n) {
    if (RAND_bytes(out, n) != 1) {
        std::fprintf(stderr, "secure random generator failed\n");
        std::abort();
    }
}

std::string hex(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

std::array<unsigned char, 16> uuid_bytes() {
    std::array<unsigned char, 16> b{};
    random_bytes(b.data(), 16);
    // Sets the version and variant bits of a version 4 UUID: 0xAB becomes 0x4B here, and 0xFF
    // becomes 0xBF in byte 8.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    return b;
}

Session mock_session(UserInfo user) {
    std::uint64_t now = unix_now_secs();
    return Session{"access_" + random_uuid_v4(), "refresh_" + random_uuid_v4(), std::move(user), now + kMockLifetime};
}

// A new mock session in use and saved; a sign-in answers its full lifetime.
SessionGrant install(AuthData& data, UserInfo user) {
    data.session = mock_session(std::move(user));
    // A failed save is only logged; the session stays in memory and the sign-in still succeeds.
    if (auto saved = save_session(*data.session); !saved) auth_log("[auth] Failed to save session: " + saved.error());
    return SessionGrant{data.session->user, kMockLifetime, false};
}

// The first n whole UTF-8 characters.
std::string first_chars(const std::string& s, std::size_t n) {
    std::size_t i = 0, count = 0;
    // Each pass takes one lead byte and then its continuation bytes (10xxxxxx), so a character is
    // not split: "aéb" with n = 2 gives three bytes.
    while (i < s.size() && count < n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return s.substr(0, i);
}

}  // namespace

std::string mock_user_id(std::string_view email) {
    std::string bytes(email);
    // This byte is part of the hashed input, so dropping it would change every address's id. The
    // address is not normalised, so letter case matters too.
    bytes.push_back(static_cast<char>(0xFF));
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(siphash13(bytes)));
    return std::string("user_") + buf;
}

std::string random_uuid_v4() {
    auto b = uuid_bytes();
    std::string h = hex(b.data(), b.size());
    // Cuts 32 hex digits into groups of 8, 4, 4, 4 and 12.
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Replaces both tokens and the expiry but keeps the user.
Result<LoginOutcome> mock_refresh_session(AuthData& data) {
    if (!data.session) return std::unexpected(not_authenticated_error());
    data.session->access_token = "access_" + random_uuid_v4();
    data.session->refresh_token = "refresh_" + random_uuid_v4();
    data.session->expires_at_unix = unix_now_secs() + kMockLifetime;
    if (auto saved = save_session(*data.session); !saved) auth_log("[auth] Failed to save session: " + saved.error());
    return SessionGrant{data.session->user, seconds_left(data.session->expires_at_unix), false};
}

IdentifyResult mock_identify() { return IdentifyResult{"password", std::nullopt}; }

void mock_request_otp(AuthData& data, const std::string& email) {
    unsigned char r[4];
    random_bytes(r, 4);
    std::uint32_t value = (std::uint32_t(r[0]) << 24) | (std::uint32_t(r[1]) << 16) | (std::uint32_t(r[2]) << 8) | r[3];
    char code[8];
    // Pads to six digits: a value of 1000001 leaves 1 and becomes "000001".
    std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(value % 1000000));
    // A new request overwrites the address's earlier code. The 600 seconds run on the steady
    // clock, so wall-clock changes don't affect them.
    data.mock->otp_codes[email] = MockOtp{code, std::chrono::steady_clock::now() + std::chrono::seconds(600), false};
    auth_log("[mock-otp] code for " + email + ": " + code);
}

Result<LoginOutcome> mock_verify_otp(AuthData& data, const std::string& email, const std::string& code) {
    auto it = data.mock->otp_codes.find(email);
    // The end() test must come first because the others dereference it. All four failures give the
    // same error.
    if (it == data.mock->otp_codes.end() || it->second.used || std::chrono::steady_clock::now() > it->second.expires ||
        it->second.code != code)
        return std::unexpected(invalid_or_expired_code_error());
    // A code works once; a repeat fails until another is requested.
    it->second.used = true;
    return install(data, UserInfo{mock_user_id(email), email, std::nullopt});
}

Result<LoginOutcome> mock_password_login(AuthData& data, const std::string& email, const std::string& password) {
    if (password.empty()) return std::unexpected(invalid_credentials_error());
    return install(data, UserInfo{mock_user_id(email), email, std::nullopt});
}

Result<SessionGrant> mock_totp_verify(AuthData& data, const std::string& pre_auth_token,
                                      const std::optional<std::string>& code,
                                      const std::optional<std::string>& recovery_code) {
    if (!code && !recovery_code) return std::unexpected(invalid_code_error());
    auto b = uuid_bytes();
    // The id is new on each call, while the address follows the token: "abcdefghij" yields
    // "user_abcdefgh" at the mock domain.
    UserInfo user{"user_" + hex(b.data(), b.size()),
                  "user_" + first_chars(pre_auth_token, 8) + "@" + kMockEmailDomain, std::nullopt};
    return install(data, std::move(user));
}

}  // namespace orvik::auth

#pragma once
// Certificate fingerprints, the pinned check used by the box client, and the capture of a
// box's certificate for the trust step.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

namespace orvik::box {

// 64 lower-case hex characters of the SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
// Same length, equal after ASCII lower-casing; nothing else normalised.
bool fingerprint_matches(std::string_view a, std::string_view b);

// Accepts a server only when the leaf's fingerprint equals the pin. Chain, name and dates are
// not looked at; the handshake signature is still verified by the TLS library.
class PinnedVerifier {
public:
    explicit PinnedVerifier(std::string expected_sha256) : expected_sha256_(std::move(expected_sha256)) {}
    // Makes every connection of the context go through check(); `this` must outlive the context.
    void install(SSL_CTX* ctx);
    bool check(X509* leaf) const;
    bool mismatch_seen() const { return mismatch_; }
    const std::string& expected_sha256() const { return expected_sha256_; }

private:
    std::string expected_sha256_;
    mutable bool mismatch_ = false;
};

// First contact: accepts any certificate and keeps a copy of the leaf's DER bytes.
struct CapturedCert {
    std::mutex mutex;
    std::optional<std::string> der;
};

class CaptureVerifier {
public:
    explicit CaptureVerifier(std::shared_ptr<CapturedCert> captured) : captured_(std::move(captured)) {}
    void install(SSL_CTX* ctx);
    void capture(X509* leaf);

private:
    std::shared_ptr<CapturedCert> captured_;
};

// The signature schemes offered on first contact, in preference order (TLS code points).
const std::vector<std::uint16_t>& capture_signature_schemes();

struct CertificateInfo {
    std::string sha256_hex;
    std::string subject;
    std::string not_after;
};
constexpr auto record_table(records::Of<CertificateInfo>) {
    return records::table("struct CertificateInfo", records::field("sha256_hex", &CertificateInfo::sha256_hex),
                          records::field("subject", &CertificateInfo::subject),
                          records::field("not_after", &CertificateInfo::not_after));
}
Json certificate_info_json(const CertificateInfo& info);  // sha256_hex, subject, not_after

struct FetchLimits {
    std::chrono::milliseconds connect{15000};
    std::chrono::milliseconds handshake{15000};
};

// TCP connect, TLS handshake with the capture verifier, no HTTP. The error is a text for the
// caller's own message ("TCP connect failed: …", "invalid server name", "TLS config error: …",
// "TLS handshake failed: …", "no certificate captured", "Failed to parse certificate: …").
std::expected<CertificateInfo, std::string> fetch_box_certificate(const std::string& host, std::uint16_t port,
                                                                  const FetchLimits& limits = {});

// Pieces of the certificate description, exposed for tests.
std::expected<CertificateInfo, std::string> describe_certificate(std::string_view der);
// "Mmm DD HH:MM:SS YYYY +00:00", day padded with a space.
std::string format_not_after(const std::tm& utc);

}  // namespace orvik::box

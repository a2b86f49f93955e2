/*
 * Checks a TLS peer by the SHA-256 fingerprint of its certificate, and fetches a box's certificate
 * to describe it. PinnedVerifier and CaptureVerifier each replace OpenSSL's own chain check with a
 * callback: the first accepts only a leaf whose DER hash equals the expected one, the second
 * accepts whatever leaf comes and keeps its DER in a shared, mutex-guarded CapturedCert.
 * fetch_box_certificate connects, runs a handshake with the capturing verifier, sends no
 * application data, and hands the DER to describe_certificate.
 */
#include "box_tls/cert.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "box_tls/sigpipe.hpp"
#include "core/clock.hpp"
#include "core/net.hpp"
#include "core/url.hpp"

namespace orvik::box {
namespace {

// i2d_X509 allocates the buffer because der starts as null, so it must be released with
// OPENSSL_free after the copy. A null or unencodable certificate gives an empty string, which
// PinnedVerifier::check counts as a mismatch.
std::string leaf_der(X509* leaf) {
    if (!leaf) return {};
    unsigned char* der = nullptr;
    int len = i2d_X509(leaf, &der);
    if (len <= 0) return {};
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

// This runs in place of the chain check, so issuer, expiry and host name are not looked at; the
// fingerprint alone decides. Returning 0 fails the handshake, and the error set here becomes the
// connection's verify result.
int pinned_cb(X509_STORE_CTX* store, void* arg) {
    auto* v = static_cast<PinnedVerifier*>(arg);
    if (v->check(X509_STORE_CTX_get0_cert(store))) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// Accepting each certificate lets the handshake finish so that the leaf can be read. It says
// nothing about who the peer is, so this callback suits only looking at a certificate, not
// exchanging data.
int capture_cb(X509_STORE_CTX* store, void* arg) {
    static_cast<CaptureVerifier*>(arg)->capture(X509_STORE_CTX_get0_cert(store));
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

// Empties this thread's OpenSSL error queue, oldest entry first, joined by "; ". The result is
// empty when nothing was queued, which is why several callers have a text of their own ready.
std::string openssl_error_text() {
    unsigned long e = ERR_get_error();
    std::string out;
    while (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        const char* reason = ERR_reason_error_string(e);
        if (!out.empty()) out += "; ";
        out += reason ? reason : buf;
        e = ERR_get_error();
    }
    return out;
}

// Owns one descriptor, with -1 for none. Copying is deleted because two owners would close the
// same number twice, and it may belong to another file by then.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

constexpr const char* kCaptureSigalgs =
    "ed25519:ed448:ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512";

bool valid_utf8(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // i + extra is the index of the last byte of the sequence. A three-byte lead at i = 1 in a
        // text of 3 bytes gives 3 >= 3: cut short.
        if (i + extra >= n) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past U+10FFFF. C0 AF decodes to 0x2F,
        // which is below 0x80 and so overlong; F4 90 80 80 gives 0x110000, which is too large.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

std::string subject_cn(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    if (!name) return "unknown";
    int n = X509_NAME_entry_count(name);
    for (int i = 0; i < n; ++i) {
        X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        // The first common name decides. If its string type is not one of the four below or its
        // bytes are not UTF-8, the answer is "unknown", even when another common name follows.
        if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) != NID_commonName) continue;
        ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
        int type = ASN1_STRING_type(s);
        if (type != V_ASN1_UTF8STRING && type != V_ASN1_PRINTABLESTRING && type != V_ASN1_NUMERICSTRING &&
            type != V_ASN1_IA5STRING)
            return "unknown";
        // The data pointer belongs to the certificate and the text may contain NUL bytes, so it is
        // copied by length.
        const unsigned char* data = ASN1_STRING_get0_data(s);
        auto len = static_cast<std::size_t>(ASN1_STRING_length(s));
        if (!valid_utf8(data, len)) return "unknown";
        return std::string(reinterpret_cast<const char*>(data), len);
    }
    return "unknown";
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &dlen, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(dlen * 2);
    for (unsigned i = 0; i < dlen; ++i) {
        // The high half of the byte goes first: 0xA7 gives index 10, "a", and then index 7, "7".
        // The digits are lower case.
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// Only ASCII case is ignored. Separators are not removed, so "AB:CD" does not match "abcd"; a
// fingerprint must be given as plain hex digits.
bool fingerprint_matches(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (low(a[i]) != low(b[i])) return false;
    return true;
}

void PinnedVerifier::install(SSL_CTX* ctx) {
    // A resumed session would skip the certificate check: never resume.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The context keeps a bare pointer to this verifier, so the verifier must stay alive and in
    // place for as long as handshakes run on the context.
    SSL_CTX_set_cert_verify_callback(ctx, pinned_cb, this);
}

bool PinnedVerifier::check(X509* leaf) const {
    std::string der = leaf_der(leaf);
    bool ok = !der.empty() && fingerprint_matches(sha256_hex(der), expected_sha256_);
    // The flag is set on a failed check, including a leaf that could not be encoded, and a later
    // match does not clear it.
    if (!ok) mismatch_ = true;
    return ok;
}

void CaptureVerifier::install(SSL_CTX* ctx) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, capture_cb, this);
}

void CaptureVerifier::capture(X509* leaf) {
    std::string der = leaf_der(leaf);
    std::lock_guard g(captured_->mutex);
    // A leaf that cannot be encoded clears an earlier capture, so old bytes are not taken for
    // those of the latest handshake.
    if (der.empty())
        captured_->der.reset();
    else
        captured_->der = std::move(der);
}

const std::vector<std::uint16_t>& capture_signature_schemes() {
    // The TLS code points of the names in kCaptureSigalgs, in the same order; a change to one list
    // needs the same change in the other.
    static const std::vector<std::uint16_t> schemes{0x0807, 0x0808, 0x0403, 0x0503, 0x0603, 0x0804,
                                                    0x0805, 0x0806, 0x0401, 0x0501, 0x0601};
    return schemes;
}

Json certificate_info_json(const CertificateInfo& info) { return records::write(info); }

std::string format_not_after(const std::tm& t) {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // tm_mon counts from 0 and indexes the table, so it is checked first. The day is padded with a
    // space and tm_year counts from 1900: month 0, day 5, year 130 at 09:07:00 gives "Jan  5
    // 09:07:00 2030 +00:00".
    if (t.tm_mon < 0 || t.tm_mon > 11) return "Invalid date: month out of range";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d %04d +00:00", months[t.tm_mon], t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec, t.tm_year + 1900);
    return buf;
}

std::expected<CertificateInfo, std::string> describe_certificate(std::string_view der) {
    // d2i_X509 moves the pointer it is given past what it read, so it gets a copy and der stays
    // usable for the hash below.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) {
        std::string e = openssl_error_text();
        return std::unexpected("Failed to parse certificate: " + (e.empty() ? std::string("invalid certificate") : e));
    }
    std::unique_ptr<X509, decltype(&X509_free)> guard(cert, X509_free);
    CertificateInfo info;
    info.subject = subject_cn(cert);
    std::tm t{};
    const ASN1_TIME* na = X509_get0_notAfter(cert);
    if (na && ASN1_TIME_to_tm(na, &t) == 1) {
        info.not_after = format_not_after(t);
    } else {
        // The failed conversion may have queued errors; they are dropped so that they do not show
        // up in the message of a later failure on this thread.
        ERR_clear_error();
        info.not_after = "Invalid date: the expiry time cannot be read";
    }
    // The hash covers the input bytes, the same DER form PinnedVerifier hashes, so this value can
    // serve as its expected fingerprint.
    info.sha256_hex = sha256_hex(der);
    return info;
}

std::expected<CertificateInfo, std::string> fetch_box_certificate(const std::string& host, std::uint16_t port,
                                                                  const FetchLimits& limits) {
    // The server name is checked before anything is connected to. An address in brackets is
    // no server name.
    const bool bracketed = host.starts_with('[');
    const bool ip = !bracketed && url::is_ip_literal(host);
    if (!ip && (bracketed || !url::is_valid_host(host))) return std::unexpected(std::string("invalid server name"));

    auto fd_or = net::connect_tcp(host, port, Clock::now() + limits.connect, net::Addresses::each);
    if (!fd_or) return std::unexpected("TCP connect failed: " + fd_or.error());
    // From here each early return closes the socket. It is declared before ssl and therefore
    // destroyed after it, so the SSL object does not outlive its descriptor.
    Fd fd(*fd_or);

    auto captured = std::make_shared<CapturedCert>();
    CaptureVerifier verifier(captured);

    ERR_clear_error();
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return std::unexpected("TLS config error: " + openssl_error_text());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    if (SSL_CTX_set1_sigalgs_list(ctx.get(), kCaptureSigalgs) != 1)
        return std::unexpected("TLS config error: " + openssl_error_text());
    verifier.install(ctx.get());

    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    if (!ssl) return std::unexpected("TLS config error: " + openssl_error_text());
    SSL_set_quiet_shutdown(ssl.get(), 1);
    // The server name extension carries DNS names only, so it is left out for an IP literal.
    if (!ip && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1)
        return std::unexpected("TLS config error: " + openssl_error_text());
    if (SSL_set_fd(ssl.get(), fd.get()) != 1) return std::unexpected("TLS config error: " + openssl_error_text());

    // Writing to a socket the peer has closed raises SIGPIPE, which ends the process by default,
    // so the guard must exist before the first SSL_connect.
    SigpipeGuard no_sigpipe;
    auto deadline = Clock::now() + limits.handshake;
    for (;;) {
        // SSL_get_error also looks at this thread's error queue; an entry left from earlier could
        // turn a plain "want read" into a failure.
        ERR_clear_error();
        int rc = SSL_connect(ssl.get());
        if (rc == 1) break;
        int err = SSL_get_error(ssl.get(), rc);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            // One deadline covers the whole handshake, so a peer that sends a little at a time
            // does not gain more time with each round.
            if (!net::wait_ready(fd.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                return std::unexpected(std::string("TLS handshake failed: handshake timed out"));
            continue;
        }
        std::string detail;
        if (err == SSL_ERROR_SYSCALL) {
            // errno is saved before any other call can change it. Queued OpenSSL errors are
            // preferred, then a closed connection (rc or errno is 0), then the system's text for
            // errno.
            int e = errno;
            detail = openssl_error_text();
            if (detail.empty()) detail = (rc == 0 || e == 0) ? "peer closed connection without sending TLS handshake"
                                                              : std::string(std::strerror(e));
        } else if (err == SSL_ERROR_ZERO_RETURN) {
            detail = "peer closed connection";
        } else {
            detail = openssl_error_text();
            if (detail.empty()) detail = "protocol error";
        }
        return std::unexpected("TLS handshake failed: " + detail);
    }

    std::optional<std::string> der;
    {
        std::lock_guard g(captured->mutex);
        der = captured->der;
    }
    if (!der) return std::unexpected(std::string("no certificate captured"));
    return describe_certificate(*der);
}

}  // namespace orvik::box

// In-memory self-signed certificates for the box double (OpenSSL 3).
#include "box_double/box_double.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace orvik::testing {
namespace {

// The free function is a template argument, so the deleter holds no state, and each alias below
// releases its object with the matching OpenSSL call even when fail() throws half-way through a
// build.
template <auto Fn>
struct Deleter {
    template <class T>
    void operator()(T* p) const { Fn(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("certificate: ") + what); }

std::string bio_text(BIO* bio) {
    // OpenSSL hands out a pointer into the BIO's own buffer, not ended by a NUL. The text is
    // therefore copied by length while the BIO is still alive.
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// A failed generation and a KeyType outside the enum both leave k null, so one check covers the
// two.
PkeyPtr make_key(KeyType type) {
    EVP_PKEY* k = nullptr;
    switch (type) {
    case KeyType::ec_p256: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    // EVP_PKEY_Q_keygen is variadic and reads the bit count as a size_t. A plain int here would be
    // passed with the wrong width.
    case KeyType::rsa_2048: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)); break;
    case KeyType::ed25519: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    }
    if (!k) fail("key generation failed");
    return PkeyPtr(k);
}

// High half of each byte first: 0x0A becomes "0a", so n bytes give exactly 2n digits.
std::string hex(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

std::string der_sha256(X509* x) {
    // With a null der, i2d_X509 allocates the buffer itself. It is freed before the result is
    // checked, so that a throw does not leak it.
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    if (len <= 0) fail("DER encoding failed");
    unsigned char md[32];
    unsigned int mdlen = 0;
    bool ok = EVP_Digest(der, static_cast<size_t>(len), md, &mdlen, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok || mdlen != 32) fail("digest failed");
    return hex(md, 32);
}

// "Jan  5 09:03:07 2027 +00:00"
std::string format_not_after(const X509* x) {
    // tm_mon counts from 0 and indexes the month names directly, and tm_year counts from 1900. The
    // time is UTC, which is why the offset is fixed text. %2d pads a one-digit day with a blank.
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm) != 1) fail("bad notAfter");
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d %04d +00:00", months[tm.tm_mon], tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    return buf;
}

Certificate describe(X509* x, EVP_PKEY* key) {
    Certificate c;
    BioPtr cb(BIO_new(BIO_s_mem()));
    if (!cb || PEM_write_bio_X509(cb.get(), x) != 1) fail("PEM encoding failed");
    c.cert_pem = bio_text(cb.get());
    BioPtr kb(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key PEM is unencrypted and certificate_from_pem can read it back
    // without a passphrase.
    if (!kb || PEM_write_bio_PrivateKey(kb.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("key PEM encoding failed");
    c.key_pem = bio_text(kb.get());
    c.sha256_hex = der_sha256(x);
    c.not_after = format_not_after(x);
    return c;
}

void add_cn(X509_NAME* name, const std::string& cn, CnType type) {
    // Types are set directly (not MBSTRING_*), so an empty commonName is allowed.
    int rc = 0;
    switch (type) {
    case CnType::utf8:
        rc = X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                        reinterpret_cast<const unsigned char*>(cn.data()),
                                        static_cast<int>(cn.size()), -1, 0);
        break;
    case CnType::printable:
        rc = X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_PRINTABLESTRING,
                                        reinterpret_cast<const unsigned char*>(cn.data()),
                                        static_cast<int>(cn.size()), -1, 0);
        break;
    case CnType::bmp: {
        // Each byte gets a zero high byte, so "A" becomes 00 41. The name is taken byte by byte: a
        // UTF-8 sequence of two bytes turns into two characters.
        std::string ucs2;  // ASCII/Latin-1 bytes as UCS-2 big-endian
        for (unsigned char ch : cn) {
            ucs2.push_back('\0');
            ucs2.push_back(static_cast<char>(ch));
        }
        rc = X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_BMPSTRING,
                                        reinterpret_cast<const unsigned char*>(ucs2.data()),
                                        static_cast<int>(ucs2.size()), -1, 0);
        break;
    }
    }
    if (rc != 1) fail("cannot set commonName");
}

}  // namespace

// The order matters: the subject is filled before it is copied to the issuer, and signing comes
// last because the signature covers all the other fields.
Certificate make_self_signed(std::optional<std::string> common_name, const CertOptions& options) {
    PkeyPtr key = make_key(options.key);
    X509Ptr x(X509_new());
    if (!x) fail("X509_new failed");
    // The version field counts from 0, so 2 means X.509 v3, the version that allows extensions
    // such as subjectAltName.
    X509_set_version(x.get(), 2);

    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) fail("no random bytes");
    // Clearing the top bit keeps the serial within 16 bytes when encoded, since DER puts a zero
    // byte before a positive integer whose top bit is set.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // The number is written into the certificate's own serial field, so sn is borrowed and must
    // not be freed; only bn is ours.
    ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
    BN_free(bn);
    if (!sn) fail("serial failed");

    std::time_t now = std::time(nullptr);
    if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), now + options.valid_from.count()) ||
        !ASN1_TIME_set(X509_getm_notAfter(x.get()), now + options.valid_until.count()))
        fail("validity failed");

    // This points at the name inside the certificate: the entries are added in place and nothing
    // is freed here.
    X509_NAME* name = X509_get_subject_name(x.get());
    if (common_name) {
        add_cn(name, *common_name, options.cn_type);
    } else if (X509_NAME_add_entry_by_NID(name, NID_organizationName, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0) != 1) {
        fail("cannot set subject");
    }
    if (X509_set_issuer_name(x.get(), name) != 1) fail("issuer failed");
    if (X509_set_pubkey(x.get(), key.get()) != 1) fail("public key failed");

    if (!options.alt_names.empty()) {
        std::string value;
        for (const auto& n : options.alt_names) value += (value.empty() ? "" : ",") + n;
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, value.c_str());
        if (!ext) fail("bad subjectAltName");
        // X509_add_ext stores a copy, so our extension is still freed afterwards.
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }

    // Ed25519 does its own hashing, and OpenSSL refuses to sign with it when a digest is named.
    const EVP_MD* md = options.key == KeyType::ed25519 ? nullptr : EVP_sha256();
    if (X509_sign(x.get(), key.get(), md) <= 0) fail("signing failed");
    return describe(x.get(), key.get());
}

Certificate certificate_from_pem(std::string cert_pem, std::string key_pem) {
    // The memory BIO reads straight from the string without copying it, so both strings are moved
    // into the result only after parsing is over.
    BioPtr cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    X509Ptr x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!x) fail("unreadable certificate PEM");
    BioPtr kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    // The parsed key serves only to prove that the PEM is readable; the result keeps the caller's
    // text as it was given.
    if (!key) fail("unreadable key PEM");
    Certificate c;
    c.cert_pem = std::move(cert_pem);
    c.key_pem = std::move(key_pem);
    c.sha256_hex = der_sha256(x.get());
    c.not_after = format_not_after(x.get());
    return c;
}

}  // namespace orvik::testing

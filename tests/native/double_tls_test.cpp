// The box double over TLS: generated certificates, certificate change, handshakes.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <regex>

#include "box_double/box_double.hpp"
#include "double_client.hpp"

using namespace std::chrono_literals;
using namespace orvik::testing;
using double_test::Call;
using double_test::get;
using double_test::perform;

namespace {

// Checks the TLS side of the double by reading certificates with OpenSSL directly and comparing
// them with the fields the double reports. The helpers parse a PEM text or take the leaf from a
// live handshake, then extract its common name and expiry; owning pointers free the certificates.
// The tests serve default, chosen, replaced and expired certificates, often with a client pinned
// to one fingerprint. Handshakes are recorded apart from requests, so a failed or bare handshake
// adds no request. A client can return before the double has stored its handshake, so tests wait
// for the count before indexing.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The memory BIO reads straight from the string without copying it, so it is freed before the
// string can go away. A text without a certificate gives an empty pointer.
X509Ptr parse(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return X509Ptr(x);
}

// The leaf a TLS client sees at 127.0.0.1:port, sending `sni` when given.
X509Ptr fetch_leaf(std::uint16_t port, const char* sni = nullptr) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Self-signed certificates would fail verification and end the handshake before the leaf could
    // be read.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    BIO* bio = BIO_new_ssl_connect(ctx);
    std::string host = "127.0.0.1:" + std::to_string(port);
    BIO_set_conn_hostname(bio, host.c_str());
    SSL* ssl = nullptr;
    BIO_get_ssl(bio, &ssl);
    // The name travels in the first handshake message, so it must be set before the handshake
    // runs. The ssl pointer is only borrowed; the BIO chain owns it.
    if (sni) SSL_set_tlsext_host_name(ssl, sni);
    X509* leaf = nullptr;
    // This call takes a reference of its own, so the leaf outlives the freeing of the connection
    // below. A failed handshake leaves it null.
    if (BIO_do_handshake(bio) == 1) leaf = SSL_get1_peer_certificate(ssl);
    BIO_free_all(bio);
    SSL_CTX_free(ctx);
    return X509Ptr(leaf);
}

// First commonName as (ASN.1 type, bytes), or nullopt.
std::optional<std::pair<int, std::string>> first_cn(X509* x) {
    X509_NAME* n = X509_get_subject_name(x);
    int i = X509_NAME_get_index_by_NID(n, NID_commonName, -1);
    // No common name at all is nullopt, which callers can tell from one that is present but empty.
    if (i < 0) return std::nullopt;
    // The bytes are kept as encoded, not converted to UTF-8, and the length is passed along
    // because BMP text contains zero bytes. The entry and its data still belong to the
    // certificate.
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
    return std::pair{ASN1_STRING_type(s),
                     std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s))};
}

// OpenSSL's own rendering ("Jan  5 09:03:07 2027 GMT") with the offset written out.
std::string openssl_not_after(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    ASN1_TIME_print(b, X509_get0_notAfter(x));
    char* p = nullptr;
    // This points into the BIO's own buffer, which has no terminating zero: the text must be
    // copied by length before the BIO is freed.
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return std::regex_replace(s, std::regex(" GMT$"), " +00:00");
}

}  // namespace

TEST(BoxDoubleTls, ServesTheGeneratedCertificate) {
    BoxDouble box(BoxDouble::Options{.https = true});
    EXPECT_EQ(box.base_url(), "https://127.0.0.1:" + std::to_string(box.port()));
    Certificate cert = box.certificate();
    EXPECT_TRUE(std::regex_match(cert.sha256_hex, std::regex("[0-9a-f]{64}")));
    // A day below ten is padded with a blank, as in "Jan  5", hence the blank in the class for its
    // first character.
    EXPECT_TRUE(std::regex_match(cert.not_after, std::regex("[A-Z][a-z]{2} [ 123][0-9] \\d\\d:\\d\\d:\\d\\d \\d{4} \\+00:00")))
        << cert.not_after;

    auto leaf = fetch_leaf(box.port());
    ASSERT_TRUE(leaf);
    EXPECT_EQ(double_test::leaf_sha256(leaf.get()), cert.sha256_hex);
    EXPECT_EQ(openssl_not_after(leaf.get()), cert.not_after);
    EXPECT_EQ(first_cn(leaf.get())->second, "orvik-test");

    auto r = get(box.base_url() + "/v1/models");
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(box.request_count(), 1u);  // the bare handshake sent no request
    EXPECT_TRUE(box.requests()[0].tls);
}

TEST(BoxDoubleTls, PinnedRequestFailsAfterACertificateChangeAndRecordsNothing) {
    Certificate first = make_self_signed("orvik-a1b2");
    BoxDouble box(BoxDouble::Options{.https = true, .certificate = first});
    EXPECT_EQ(box.certificate().sha256_hex, first.sha256_hex);

    Call c;
    c.url = box.base_url() + "/v1/meta/version";
    c.pin = first.sha256_hex;
    EXPECT_EQ(perform(c).status, 200);
    ASSERT_EQ(box.request_count(), 1u);

    // The same common name again, yet the fingerprint must differ: the pin follows the
    // certificate, not the name.
    Certificate second = make_self_signed("orvik-a1b2");
    ASSERT_NE(second.sha256_hex, first.sha256_hex);
    box.set_certificate(second);
    EXPECT_EQ(box.certificate().sha256_hex, second.sha256_hex);
    // The call still pins the first certificate, so the client breaks off before sending any HTTP:
    // no status, and the request count stays at one.
    auto refused = perform(c);
    EXPECT_NE(refused.code, CURLE_OK);
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(box.request_count(), 1u);
    ASSERT_TRUE(box.wait_for_handshakes(2, 1min));
    // Entry 0 is the earlier successful handshake, entry 1 the refused one.
    EXPECT_FALSE(box.handshakes()[1].ok);

    c.pin = second.sha256_hex;
    EXPECT_EQ(perform(c).status, 200);
    EXPECT_EQ(box.request_count(), 2u);
}

TEST(BoxDoubleTls, RecordsTheServerNameOfEachHandshake) {
    BoxDouble box(BoxDouble::Options{.https = true});
    ASSERT_TRUE(fetch_leaf(box.port(), "orvik-a1b2.local"));
    ASSERT_TRUE(fetch_leaf(box.port()));
    get(box.base_url() + "/v1/models");  // curl sends no SNI for an IP literal
    ASSERT_TRUE(box.wait_for_handshakes(3, 1min));
    auto hs = box.handshakes();
    ASSERT_EQ(hs.size(), 3u);
    EXPECT_EQ(hs[0].server_name, "orvik-a1b2.local");
    // A handshake without a server name is still recorded, with an empty string.
    EXPECT_EQ(hs[1].server_name, "");
    EXPECT_EQ(hs[2].server_name, "");
    EXPECT_TRUE(hs[0].ok && hs[1].ok && hs[2].ok);
}

TEST(BoxDoubleTls, PlainHttpToTheTlsPortRecordsAFailedHandshakeOnly) {
    BoxDouble box(BoxDouble::Options{.https = true});
    auto r = get("http://127.0.0.1:" + std::to_string(box.port()) + "/v1/models", 2000);
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(box.request_count(), 0u);
    ASSERT_TRUE(box.wait_for_handshakes(1, 1min));
    // Plain HTTP bytes are no TLS greeting, so the handshake fails and no request is parsed from
    // them.
    EXPECT_FALSE(box.handshakes()[0].ok);
}

TEST(BoxDoubleTls, SelfSignedVariants) {
    // The expected name pairs the ASN.1 string type with the raw bytes. An empty cn means an empty
    // name in the certificate; nullopt means none.
    struct Case {
        const char* name;
        std::optional<std::string> cn;
        CertOptions options;
        std::optional<std::pair<int, std::string>> expected_cn;
    };
    // The BMP case stores two bytes per character, high byte first, so "ab" becomes four bytes.
    // The explicit length 4 is needed because the literal starts with a zero byte.
    std::vector<Case> cases = {
        {"utf8", "orvik-a1b2", {}, std::pair{V_ASN1_UTF8STRING, std::string("orvik-a1b2")}},
        {"printable", "box 1", {.cn_type = CnType::printable}, std::pair{V_ASN1_PRINTABLESTRING, std::string("box 1")}},
        {"bmp", "ab", {.cn_type = CnType::bmp}, std::pair{V_ASN1_BMPSTRING, std::string("\0a\0b", 4)}},
        {"empty", "", {}, std::pair{V_ASN1_UTF8STRING, std::string()}},
        {"none", std::nullopt, {}, std::nullopt},
        {"rsa", "r", {.key = KeyType::rsa_2048}, std::pair{V_ASN1_UTF8STRING, std::string("r")}},
        {"ed25519", "e", {.key = KeyType::ed25519}, std::pair{V_ASN1_UTF8STRING, std::string("e")}},
    };
    for (const auto& c : cases) {
        Certificate cert = make_self_signed(c.cn, c.options);
        auto x = parse(cert.cert_pem);
        ASSERT_TRUE(x) << c.name;
        EXPECT_EQ(first_cn(x.get()), c.expected_cn) << c.name;
        EXPECT_EQ(double_test::leaf_sha256(x.get()), cert.sha256_hex) << c.name;
        EXPECT_EQ(openssl_not_after(x.get()), cert.not_after) << c.name;
        // Each one is servable: the handshake completes and the request is answered.
        BoxDouble box(BoxDouble::Options{.https = true, .certificate = cert});
        Call call;
        call.url = box.base_url() + "/v1/models";
        // With the pin set, a 200 also proves that the double serves this very certificate.
        call.pin = cert.sha256_hex;
        EXPECT_EQ(perform(call).status, 200) << c.name;
    }

    auto named = parse(make_self_signed("n", {.alt_names = {"DNS:localhost", "IP:127.0.0.1"}}).cert_pem);
    // Returns a newly allocated list, or null when the extension is absent, so it has to be freed
    // below. Two entries are expected, one for each string given.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(named.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_TRUE(names);
    EXPECT_EQ(sk_GENERAL_NAME_num(names), 2);
    GENERAL_NAMES_free(names);
}

TEST(BoxDoubleTls, ExpiredCertificateAndChosenPem) {
    // Both offsets are relative to now: valid from two days ago until yesterday. The comparison
    // below is negative for a time in the past.
    Certificate expired = make_self_signed("old", {.valid_from = -48h, .valid_until = -24h});
    auto x = parse(expired.cert_pem);
    EXPECT_LT(X509_cmp_current_time(X509_get0_notAfter(x.get())), 0);

    // Loading the PEM pair again must give the same fingerprint and expiry, so nothing is signed
    // anew.
    Certificate again = certificate_from_pem(expired.cert_pem, expired.key_pem);
    EXPECT_EQ(again.sha256_hex, expired.sha256_hex);
    EXPECT_EQ(again.not_after, expired.not_after);
    EXPECT_THROW(certificate_from_pem("junk", expired.key_pem), std::runtime_error);

    BoxDouble box(BoxDouble::Options{.https = true, .certificate = again});
    Call call;
    call.url = box.base_url() + "/v1/meta/version";
    call.pin = expired.sha256_hex;
    // Expiry does not stop the exchange: with the matching pin the call still gets its 200.
    EXPECT_EQ(perform(call).status, 200);

    Certificate mismatched = make_self_signed("other");
    // Puts the key of one certificate beside another certificate. The pair no longer matches, and
    // set_certificate must throw.
    mismatched.key_pem = expired.key_pem;
    EXPECT_THROW(box.set_certificate(mismatched), std::runtime_error);
}

// Certificate capture: what is reported, what the handshake offers, and its time bounds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "box_double/box_double.hpp"
#include "box_tls/cert.hpp"

using namespace std::chrono_literals;
using namespace orvik::box;
using orvik::testing::BoxDouble;
using orvik::testing::make_self_signed;

namespace {

// Accepts one connection, keeps what the client sends first (its ClientHello), then closes.
class HelloCatcher {
public:
    // The socket is already listening and its port known before the thread starts, so a client may
    // connect as soon as the constructor returns. The thread uses this object's members, so it has
    // to be joined before they go away.
    HelloCatcher() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string got;
            char buf[4096];
            // One TLS record: 5-byte header with its length.
            while (got.size() < 5 || got.size() < 5 + ((static_cast<unsigned char>(got[3]) << 8) |
                                                       static_cast<unsigned char>(got[4]))) {
                // A read may return only part of the record, so the loop goes on until the
                // header's length is reached: length bytes 02 00 mean 512, so it waits for 517
                // bytes. A closed or failed connection ends it early with what has arrived.
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            hello_ = got;
            ::close(c);
        });
    }
    // Shutting the socket down wakes an accept that is still waiting on Linux. Without it the join
    // would hang in a test where no client ever connected.
    ~HelloCatcher() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return port_; }
    // Joining first makes reading hello_ correct without a lock, but it blocks until a client has
    // connected and sent its hello or gone. Later calls find the thread joined and return the same
    // bytes.
    std::string hello() {
        if (thread_.joinable()) thread_.join();
        return hello_;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::string hello_;
};

struct HelloInfo {
    std::vector<std::uint16_t> sigalgs;
    bool alpn = false;
    bool sni = false;
};

// Expects a whole ClientHello in one record. It walks over the variable-length fields: the session
// id length is at 5 + 4 + 2 + 32 = 43, and a 32-byte id moves p to 76. Reads go through at(), so a
// short record throws instead of reading past its end.
HelloInfo parse_hello(const std::string& rec) {
    HelloInfo out;
    // The cast to unsigned char keeps bytes above 7f from turning negative and spoiling the
    // lengths.
    auto u8 = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(rec.at(i))); };
    auto u16 = [&](std::size_t i) { return (u8(i) << 8) | u8(i + 1); };
    std::size_t p = 5 + 4;  // record header, handshake header
    p += 2 + 32;            // version, random
    p += 1 + u8(p);         // session id
    p += 2 + u16(p);        // cipher suites
    p += 1 + u8(p);         // compression
    // The extension block starts with its own two-byte length, so the end is worked out before p
    // steps over it.
    std::size_t end = p + 2 + u16(p);
    p += 2;
    while (p + 4 <= end) {
        unsigned type = u16(p), len = u16(p + 2);
        std::size_t body = p + 4;
        // These are the TLS extension numbers: 0 for server_name, 16 for ALPN and 13 for
        // signature_algorithms.
        if (type == 0) out.sni = true;
        if (type == 16) out.alpn = true;
        if (type == 13) {
            // The list has its own length, counted in bytes and not entries: a value of 8 means
            // four schemes. The order is kept because the test compares it.
            unsigned n = u16(body);
            for (unsigned i = 0; i < n; i += 2) out.sigalgs.push_back(static_cast<std::uint16_t>(u16(body + 2 + i)));
        }
        p = body + len;
    }
    return out;
}

}  // namespace

TEST(BoxTls, Fingerprints) {
    // This is the well-known SHA-256 test value for "abc", in lower case. Matching ignores letter
    // case only; colons and blanks are not stripped.
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(fingerprint_matches("ABcd", "abCD"));
    EXPECT_FALSE(fingerprint_matches("abcd", "ab:cd"));
    EXPECT_FALSE(fingerprint_matches("abcd ", "abcd"));
}

TEST(BoxTls, NotAfterShape) {
    std::tm t{};
    // A tm counts years from 1900 and months from 0. The day is padded with a blank and the time
    // with zeros, as the 5th and 09:03:07 show.
    t.tm_year = 2027 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 3;
    t.tm_sec = 7;
    EXPECT_EQ(format_not_after(t), "Jan  5 09:03:07 2027 +00:00");
    t.tm_mon = 11;
    t.tm_mday = 25;
    EXPECT_EQ(format_not_after(t), "Dec 25 09:03:07 2027 +00:00");
}

TEST(BoxTls, CapturesWhatTheBoxPresents) {
    using orvik::testing::CertOptions;
    using orvik::testing::CnType;
    using orvik::testing::KeyType;
    struct Case {
        std::optional<std::string> cn;
        CertOptions opts;
        std::string subject;
    };
    // The box presents self-signed and even expired certificates, and each must be reported, not
    // rejected. A missing common name or one of the bmp type gives "unknown".
    const Case cases[] = {
        {"orvik-a1b2", {}, "orvik-a1b2"},
        {std::nullopt, {}, "unknown"},
        {"x", {.cn_type = CnType::bmp}, "unknown"},
        {"", {}, ""},
        {"Printable Box", {.cn_type = CnType::printable}, "Printable Box"},
        {"expired", {.valid_from = std::chrono::seconds(-7200), .valid_until = std::chrono::seconds(-3600)}, "expired"},
        {"rsa", {.key = KeyType::rsa_2048}, "rsa"},
        {"ed", {.key = KeyType::ed25519}, "ed"},
        {"b\u00f6x", {}, "b\u00f6x"},
    };
    for (const auto& c : cases) {
        auto cert = make_self_signed(c.cn, c.opts);
        BoxDouble box(BoxDouble::Options{.https = true, .certificate = cert});
        auto info = fetch_box_certificate("127.0.0.1", box.port());
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->subject, c.subject);
        EXPECT_EQ(info->sha256_hex, cert.sha256_hex);
        EXPECT_EQ(info->not_after, cert.not_after);
        EXPECT_EQ(box.request_count(), 0u);  // a handshake only, no HTTP
    }
}

TEST(BoxTls, ServerNameOnlyForNames) {
    BoxDouble box(BoxDouble::Options{.https = true});
    ASSERT_TRUE(fetch_box_certificate("127.0.0.1", box.port()));
    ASSERT_TRUE(fetch_box_certificate("localhost", box.port()));
    // The client may return before the box has recorded its side of the handshake, so the test
    // waits for both records before reading them.
    ASSERT_TRUE(box.wait_for_handshakes(2, 1min));
    auto hs = box.handshakes();
    EXPECT_EQ(hs[0].server_name, "");
    EXPECT_EQ(hs[1].server_name, "localhost");

    // The resolver would take these to a box, but they are no server names: refused before
    // anything is connected to.
    BoxDouble v6(BoxDouble::Options{.https = true, .ipv6 = true});
    // The two fetches above already connected to this box, so the check is for no increase, not
    // for zero.
    const std::size_t before = box.connection_count();
    for (const auto& [host, port] : {std::pair<std::string, std::uint16_t>{"127.1", box.port()},
                                     {"127.5", box.port()},
                                     {std::string("127.0.0.1\0x", 11), box.port()},
                                     {"[::1]", v6.port()}}) {
        auto bad = fetch_box_certificate(host, port);
        ASSERT_FALSE(bad) << host;
        EXPECT_EQ(bad.error(), "invalid server name") << host;
    }
    // Gives a stray connection time to be counted; checking at once could miss it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(box.connection_count(), before);
    EXPECT_EQ(v6.connection_count(), 0u);
}

TEST(BoxTls, HelloOffersTheSchemesInOrderAndNoAlpn) {
    HelloCatcher catcher;
    // The catcher closes without replying, so the fetch has to fail. The hello it sent first is
    // what the test is after.
    auto r = fetch_box_certificate("127.0.0.1", catcher.port(), {.connect = 2000ms, .handshake = 2000ms});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("TLS handshake failed: ")) << r.error();
    auto info = parse_hello(catcher.hello());
    EXPECT_EQ(info.sigalgs, capture_signature_schemes());
    EXPECT_FALSE(info.alpn);
    EXPECT_FALSE(info.sni);
}

TEST(BoxTls, FailuresAndTimeBounds) {
    orvik::testing::ClosedPort closed;
    auto refused = fetch_box_certificate("127.0.0.1", closed.port());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "TCP connect failed: Connection refused");

    orvik::testing::SilentPeer silent;
    auto t0 = std::chrono::steady_clock::now();
    auto quiet = fetch_box_certificate("127.0.0.1", silent.port(), {.connect = 500ms, .handshake = 500ms});
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error(), "TLS handshake failed: handshake timed out");
    // A little below the 500 ms limit to allow for timer slack, yet long enough to prove that the
    // fetch waited and did not fail at once.
    EXPECT_GE(took, 450ms);

    orvik::testing::SilentPeer closing(true);
    auto gone = fetch_box_certificate("127.0.0.1", closing.port(), {.connect = 2000ms, .handshake = 2000ms});
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().starts_with("TLS handshake failed: ")) << gone.error();

    auto garbage = describe_certificate("not a certificate");
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(garbage.error().starts_with("Failed to parse certificate: "));
}

TEST(BoxTls, CertificateInfoJsonOrder) {
    // The three values fill the struct by position: fingerprint, subject, not_after.
    EXPECT_EQ(orvik::dump_compact(certificate_info_json({"ab", "s", "n"})),
              R"({"sha256_hex":"ab","subject":"s","not_after":"n"})");
}

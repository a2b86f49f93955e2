/*
 * Sends single requests to the test server and records what came back, including when each part of
 * the body arrived. perform turns a Call into one libcurl transfer on a fresh handle, whose
 * callbacks fill a Result while it runs. The two socket functions go below HTTP, for exact bytes
 * or for a client that leaves at once. Failures are reported through the returned values, not
 * thrown, so callers check code and status themselves.
 */
#pragma once
// Small libcurl and raw-socket clients for the box double's own tests.
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace double_test {

// Aggregate with defaults, so a test names only the fields it changes.
struct Call {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;
    long timeout_ms = 5000;
    std::optional<std::string> pin;  // HTTPS: accept only a leaf with this SHA-256; else no check
    long expect_100_timeout_ms = 1000;  // how long curl waits for "100 Continue" before sending
};

struct Piece {
    std::chrono::milliseconds at;  // since the call started
    std::string data;
};

// A transfer that fails before a reply leaves status at 0 and the reason in code.
struct Result {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string head;  // raw reply head lines
    std::string body;
    std::vector<Piece> pieces;
    std::chrono::milliseconds elapsed{0};
};

// Gives 64 lowercase hex digits without separators, the form a pin must have to match.
inline std::string leaf_sha256(X509* x) {
    unsigned char md[32];
    unsigned int n = 0;
    X509_digest(x, EVP_sha256(), md, &n);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        // High half first: a byte 0xAF gives index 10, "a", then index 15, "f".
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 15]);
    }
    return out;
}

namespace detail {
struct State {
    Result* result;
    std::chrono::steady_clock::time_point start;
};

// Keeps each delivery as a timed piece besides the joined body, so tests can tell a streamed reply
// from one sent at once.
inline size_t on_body(char* p, size_t size, size_t n, void* ud) {
    auto* s = static_cast<State*>(ud);
    std::string piece(p, size * n);
    s->result->body += piece;
    s->result->pieces.push_back(
        {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s->start), piece});
    // Returning any other count makes libcurl abort the transfer with a write error.
    return size * n;
}

inline size_t on_head(char* p, size_t size, size_t n, void* ud) {
    static_cast<Result*>(ud)->head.append(p, size * n);
    return size * n;
}

// Replaces OpenSSL's chain verification, so a self-signed certificate passes when its digest
// equals the pin and any other certificate is refused.
inline int pin_check(X509_STORE_CTX* ctx, void* arg) {
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    return leaf && leaf_sha256(leaf) == *static_cast<std::string*>(arg) ? 1 : 0;
}

inline CURLcode install_pin(CURL*, void* ssl_ctx, void* arg) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), pin_check, arg);
    return CURLE_OK;
}
}  // namespace detail

inline Result perform(const Call& call) {
    Result r;
    detail::State st{&r, std::chrono::steady_clock::now()};
    // The TLS callback gets a pointer to this copy, so it must live until the transfer ends.
    std::string pin = call.pin.value_or("");
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // An empty proxy string also overrides proxy settings from the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, call.timeout_ms);
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, call.expect_100_timeout_ms);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, detail::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, detail::on_head);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    // A resumed TLS session does not present the certificate again, so reuse would bypass the pin
    // check.
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (call.pin) {
        // Without peer verification OpenSSL would go on with the handshake even when the pin
        // callback says no.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, detail::install_pin);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &pin);
    } else {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    }
    // A reply to HEAD has no body even if it states a length; without this libcurl would wait for
    // one.
    if (call.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (call.body) {
        // libcurl keeps this pointer and does not copy the data; the explicit size lets the body
        // contain NUL bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    }
    curl_slist* list = nullptr;
    for (const auto& hd : call.headers) list = curl_slist_append(list, hd.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    r.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - st.start);
    // The list may be freed only after the transfer, since the handle refers to it and does not
    // own it.
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return r;
}

inline Result get(const std::string& url, long timeout_ms = 5000) {
    Call c;
    c.url = url;
    c.timeout_ms = timeout_ms;
    return perform(c);
}

// Sends `bytes` on a fresh connection to 127.0.0.1:port and reads everything until the peer closes.
inline std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // Caps each wait for data at five seconds, so a peer that keeps the connection open cannot
        // hang the test.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// Plays a client that connects and leaves without sending a byte.
inline void connect_and_close(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
}

}  // namespace double_test

#pragma once
// The box test double: a small HTTP/1.1 server on loopback, plain or TLS, started in-process.
//
//   orvik::testing::BoxDouble box;                         // HTTP on 127.0.0.1, ephemeral port
//   box.on("POST", "/v1/auth/identify", Reply::json(200, R"({"next":"password"})"));
//   ... point the client at box.base_url() ...
//   ASSERT_TRUE(box.wait_for_requests(1, 2s));
//   EXPECT_EQ(box.requests()[0].body, R"({"email":"a@b.c"})");
//
//   BoxDouble tls(BoxDouble::Options{.https = true});      // self-signed "orvik-test" certificate
//   tls.certificate().sha256_hex                            // pin for the client
//   tls.set_certificate(make_self_signed("other"));         // new connections get the new one
//
// Every connection serves one request and is then closed ("Connection: close"). A request is
// recorded once its head and body have been read, before its reply is chosen; a connection
// that fails the TLS handshake or sends nothing records nothing. Routes match the method and
// the raw path (the target before "?", not decoded) exactly; unscripted paths answer 404 with
// an empty body. Handlers run on the connection's thread, so they may block (but stop() waits
// for them to return).
//
// Raw sockets and OpenSSL 3: cpp-httplib 0.11 keeps request headers in a sorted map (their order
// is lost) and cannot close a connection without a reply or cut a body short. Starting a double ignores SIGPIPE for the process. Helpers throw
// std::runtime_error when the system refuses (no socket, bad PEM).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::testing {

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

struct RecordedRequest {
    std::string method;
    std::string target;           // exactly as sent: path, and "?" + query when present
    std::string version;          // e.g. "HTTP/1.1"
    std::vector<Header> headers;  // in the order sent, names as sent, values without outer blanks
    std::string body;             // chunked bodies de-chunked
    bool tls = false;
    std::chrono::steady_clock::time_point received_at;  // when the whole request was read

    std::string path() const;   // target up to the first "?" (not decoded)
    std::string query() const;  // after the first "?"; "" when there is none
    bool has_query() const;
    std::optional<std::string> header(std::string_view name) const;  // first match, ASCII case ignored
    std::size_t header_count(std::string_view name) const;
};

// One part of a multipart/form-data body as the box's form parser files it.
struct FormPart {
    std::optional<std::string> name;      // nullopt: the part has no name (it is dropped)
    std::optional<std::string> filename;  // set: a file; else a plain field
    std::optional<std::string> content_type;
    std::string body;
    bool operator==(const FormPart&) const = default;
};

// A standard reading of a multipart/form-data request (RFC 7578): the parts between the
// boundary lines of the request's Content-Type; in each part's Content-Disposition the
// parameters after "form-data" as `;`-separated name=value pairs, each value a token or a
// quoted string in which a backslash escapes the next character, names without regard to case,
// a later parameter of the same name replacing an earlier one, and the extended form `name*=`
// (charset, language and percent-encoded UTF-8, RFC 8187) taking precedence over the plain
// one. nullopt when the body is not such a form (no boundary, no closing line, a part without
// its blank line, a disposition that is not form-data or does not parse).
std::optional<std::vector<FormPart>> parse_form_data(const RecordedRequest& request);

// One piece of a streamed body, written after waiting `delay` (see Reply::paced_by_clock).
struct Chunk {
    std::chrono::milliseconds delay{0};
    std::string data;
};

// "event: {event}\ndata: {data}\n\n" and "data: {data}\n\n".
std::string sse_event(std::string_view event, std::string_view data);
std::string sse_data(std::string_view data);

enum class StreamEnd {
    close,  // end the body properly (chunked terminator) and close
    cut,    // close the connection without the terminator
    hold,   // keep the connection open, sending nothing; release_held() then ends it as `close`
            // does, stop() as `cut` does
};

// A body made as it is sent, never held whole: byte i is pattern[i % pattern size], `size`
// bytes in all (kEndless: it never ends), written `piece` bytes at a time, each after waiting
// `interval`. Framed by Content-Length when `declare_length` (and the size is not kEndless),
// else chunked. It ends early when the client goes away or the double stops.
inline constexpr std::uint64_t kEndless = UINT64_MAX;
struct Generated {
    std::string pattern = "x";
    std::uint64_t size = 0;
    std::size_t piece = 16 * 1024;
    std::chrono::milliseconds interval{0};
    bool declare_length = true;
};

enum class Drop {
    none,
    before_head,  // close the connection without any reply
    mid_body,     // send the head (full Content-Length) and `drop_after` body bytes, then close
};

struct Reply {
    int status = 200;
    std::string body;
    // nullopt: "application/json" when the body is not empty, none otherwise; "": no header.
    std::optional<std::string> content_type;
    // Sent after the double's own headers. A Content-Length, Content-Type or Transfer-Encoding
    // given here replaces the double's own.
    std::vector<Header> headers;
    std::chrono::milliseconds delay{0};  // wait before the head (or before the drop)
    // Set: a streamed body; `body` is ignored. Framed with chunked encoding, or delimited by the
    // connection's close when `chunked` is false.
    std::optional<std::vector<Chunk>> stream;
    StreamEnd stream_end = StreamEnd::close;
    // Each piece is due its delay after the previous one was due, so time lost writing or
    // waking up is not added to every piece of a long stream (a model's pace, for benchmarks);
    // otherwise each piece waits its delay after the previous one was written.
    bool paced_by_clock = false;
    // Called (on the connection's thread) when a streamed body ends early because the client
    // went away: a write of it failed. The demo box stops generating an answer there.
    std::function<void()> on_client_gone;
    bool chunked = true;
    Drop drop = Drop::none;
    std::size_t drop_after = 0;
    std::optional<std::string> raw;  // written verbatim in place of a reply, then the connection closes
    std::optional<Generated> generated;  // set: the body is made as it is sent; `body` is ignored

    static Reply json(int status, std::string body);
    static Reply text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    static Reply empty(int status);  // no body, no Content-Type
    // text/event-stream reply of the given pieces (see sse_event / sse_data).
    static Reply sse(std::vector<Chunk> chunks, StreamEnd end = StreamEnd::close);
    static Reply close_without_reply();
    static Reply cut_mid_body(int status, std::string body, std::size_t bytes_sent);
    static Reply raw_bytes(std::string bytes);
    // `bytes` of "x" (JSON content type), declared by Content-Length or sent chunked.
    static Reply huge(int status, std::uint64_t bytes, bool declare_length = true);
    // A chunked body that never ends.
    static Reply endless(int status = 200);
    // `body` one byte at a time, `per_byte` apart (Content-Length declared).
    static Reply trickle(int status, std::string body,
                         std::chrono::milliseconds per_byte = std::chrono::milliseconds(1000));

    Reply with_delay(std::chrono::milliseconds d) const;
    Reply with_header(std::string name, std::string value) const;
    Reply with_content_type(std::string type) const;
};

// ---- certificates ----------------------------------------------------------------------------

enum class KeyType { ec_p256, rsa_2048, ed25519 };
enum class CnType { utf8, printable, bmp };  // string type of the commonName attribute

struct CertOptions {
    KeyType key = KeyType::ec_p256;
    CnType cn_type = CnType::utf8;
    std::chrono::seconds valid_from{-3600};             // notBefore, relative to now
    std::chrono::seconds valid_until{365LL * 86400};    // notAfter, relative to now (negative: expired)
    std::vector<std::string> alt_names{};               // subjectAltName entries, e.g. "DNS:localhost", "IP:127.0.0.1"
};

struct Certificate {
    std::string cert_pem;
    std::string key_pem;
    std::string sha256_hex;  // SHA-256 of the certificate's DER, 64 lower-case hex
    std::string not_after;   // e.g. "Jan  5 09:03:07 2027 +00:00"
};

// Self-signed certificate, generated in memory. `common_name` nullopt: the subject has no
// commonName (only O=Test). An empty text gives an empty commonName.
Certificate make_self_signed(std::optional<std::string> common_name = "orvik-test", const CertOptions& options = {});
// A chosen certificate and its key (PEM); the fingerprint and expiry are computed.
Certificate certificate_from_pem(std::string cert_pem, std::string key_pem);

// ---- the double ------------------------------------------------------------------------------

struct Handshake {
    std::string server_name;  // SNI sent by the client, "" when none
    bool ok = false;
};

class BoxDouble {
public:
    struct Options {
        bool https = false;
        std::optional<Certificate> certificate{};  // HTTPS; default make_self_signed("orvik-test")
        std::uint16_t port = 0;                  // 0: ephemeral
        bool ipv6 = false;                       // also listen on [::1], same port
        bool default_routes = true;              // GET /v1/models and GET /v1/meta/version
        bool log = false;                        // one line per request on stderr
    };
    using Handler = std::function<Reply(const RecordedRequest&)>;

    BoxDouble();  // HTTP, started
    explicit BoxDouble(Options options);  // started
    ~BoxDouble();
    BoxDouble(BoxDouble&&) noexcept;
    BoxDouble& operator=(BoxDouble&&) noexcept;

    // stop() closes the listeners and every open connection (delays and held streams end);
    // start() listens again on the same port. Routes and records are kept.
    void start();
    void stop();
    bool running() const;

    std::uint16_t port() const;
    bool https() const;
    std::string base_url() const;     // "http(s)://127.0.0.1:PORT"
    std::string base_url_v6() const;  // "http(s)://[::1]:PORT" (Options::ipv6)

    Certificate certificate() const;       // HTTPS: the one served to new connections
    void set_certificate(Certificate cert);  // takes effect for the next handshake

    // Routes. The latest registration for a (method, path) replaces the earlier one.
    void on(std::string method, std::string path, Handler handler);
    void on(std::string method, std::string path, Reply reply);
    // Replies consumed in order, the last one repeated.
    void on_sequence(std::string method, std::string path, std::vector<Reply> replies);
    // Answers the paths that start with `prefix` (ids in paths: "/v1/chat/threads/") when no
    // exact route matches; the longest matching prefix wins.
    void on_prefix(std::string method, std::string prefix, Handler handler);
    // Answers every request no route matches (default: 404, empty body).
    void set_fallback(Handler handler);
    void remove(const std::string& method, const std::string& path);
    void clear_routes();            // the defaults and prefix routes too
    void install_default_routes();  // (re)install the two defaults below

    // Records.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
    std::size_t request_count() const;
    void clear_requests();
    // True once at least n requests are recorded; false when the time-out passes first.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

    std::size_t connection_count() const;     // TCP connections accepted since construction
    std::vector<Handshake> handshakes() const;  // HTTPS: every handshake attempt, in order
    // A handshake is recorded when the server side has finished with it, which may be after the
    // client has already given up: wait for it before looking.
    bool wait_for_handshakes(std::size_t n, std::chrono::milliseconds timeout) const;
    void release_held();                      // ends every stream held open (StreamEnd::hold)
    // True once n streams are held open (their last piece written), so that a release reaches them.
    bool wait_for_held(std::size_t n, std::chrono::milliseconds timeout) const;

    static const std::string default_models_body;   // {"object":"list","data":[…]}
    static const std::string default_version_body;  // {"data":{"backend_version":…,"enforcement":"none"}}

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A TCP listener on 127.0.0.1 that accepts and never writes (TLS handshake time-outs).
// close_on_accept: closes each connection at once instead (peer gone during the handshake).
class SilentPeer {
public:
    explicit SilentPeer(bool close_on_accept = false);
    ~SilentPeer();
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;
    std::uint16_t port() const;
    std::size_t accepted() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that refuses connections while this object lives (bound, not listening).
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace orvik::testing

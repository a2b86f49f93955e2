// The box double's server: one accept thread per listener, one thread per connection.
#include "box_double/box_double.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace orvik::testing {
namespace {

// Folds only ASCII A-Z, whatever the locale, which is what header names, parameter names and hex
// digits need; other bytes pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Strips only spaces and tabs at both ends. The result is a view into the caller's text, so that
// text must outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Codes outside the table still get a usable status line: 418, for example, goes out as "418
// Status".
const char* reason(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

// SSL_write reaches the socket without MSG_NOSIGNAL, so writing to a client that has gone would
// raise SIGPIPE and end the process. The setting is process-wide, hence done once however many
// doubles start.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Reads errno, so it must be called before anything else can overwrite the failing call's value.
[[noreturn]] void sys_fail(const char* what) {
    throw std::runtime_error(std::string("box double: ") + what + ": " + std::strerror(errno));
}

// Listening socket on 127.0.0.1 or ::1; port 0 picks one.
int listen_on(bool v6, std::uint16_t port, bool do_listen = true) {
    // SOCK_CLOEXEC keeps a program started with exec from inheriting the socket and holding the
    // port open.
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) sys_fail("socket");
    int one = 1;
    // Not for a refusing port: another SO_REUSEADDR socket could then listen on it.
    if (do_listen) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    // The IPv6 socket is limited to IPv6 so that it can share a port number with the IPv4
    // listener, which start() relies on.
    if (v6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        // close() may change errno, so the bind error is saved and put back for sys_fail to
        // report.
        int e = errno;
        ::close(fd);
        errno = e;
        sys_fail("bind");
    }
    // With do_listen false the socket stays bound but not listening: the port is reserved and
    // connection attempts to it are refused. ClosedPort is built on this.
    if (do_listen && ::listen(fd, 128) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        sys_fail("listen");
    }
    return fd;
}

// Asks the kernel for the port really bound, which is the only way to learn it after binding port
// 0. The storage is large enough for either address family.
std::uint16_t local_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) sys_fail("getsockname");
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// Builds a context from PEM text and throws if either part does not parse or the key does not
// belong to the certificate. The result is shared so that a connection can keep using it while
// set_certificate puts another in its place.
std::shared_ptr<SSL_CTX> make_server_ctx(const Certificate& cert) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), CtxFree{});
    if (!ctx) throw std::runtime_error("box double: SSL_CTX_new failed");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // With no session cache and no TLS 1.3 tickets, clients are not handed TLS 1.3 sessions to
    // resume, so a new connection there does a full handshake against the current certificate.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    // The context takes its own references to the certificate and key, so both are freed below on
    // success and on failure alike; the free functions accept null when parsing failed.
    bool ok = x && k && SSL_CTX_use_certificate(ctx.get(), x) == 1 && SSL_CTX_use_PrivateKey(ctx.get(), k) == 1 &&
              SSL_CTX_check_private_key(ctx.get()) == 1;
    X509_free(x);
    EVP_PKEY_free(k);
    if (!ok) throw std::runtime_error("box double: certificate and key unusable");
    return ctx;
}

// Plain or TLS byte stream over one accepted socket.
struct Io {
    // Neither member is owned: serve() frees the SSL object and closes the descriptor. A null ssl
    // means plain HTTP.
    int fd = -1;
    SSL* ssl = nullptr;

    // Returns the number of bytes read, or -1 for both end of stream and error, so callers cannot
    // tell the two apart. It never returns 0.
    long read(char* buf, std::size_t n) {
        if (ssl) {
            ERR_clear_error();
            int r = SSL_read(ssl, buf, static_cast<int>(n));
            return r > 0 ? r : -1;
        }
        for (;;) {
            ssize_t r = ::recv(fd, buf, n, 0);
            // A signal interrupting the call is not a lost connection, so the read is tried again.
            if (r < 0 && errno == EINTR) continue;
            return r > 0 ? static_cast<long>(r) : -1;
        }
    }

    // Loops because a single send may take only part of the data; each round drops what was
    // accepted. False means the connection is unusable, and some of the data may already have gone
    // out. Empty data succeeds without touching the socket.
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            long w;
            if (ssl) {
                ERR_clear_error();
                int r = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
                w = r > 0 ? r : -1;
            } else {
                // MSG_NOSIGNAL turns a write to a closed connection into an error return instead
                // of a signal.
                ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (r < 0 && errno == EINTR) continue;
                w = static_cast<long>(r);
            }
            if (w <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(w));
        }
        return true;
    }
};

// Reads from the connection into `buf` until it holds at least `need` bytes.
bool fill(Io& io, std::string& buf, std::size_t need) {
    char tmp[16384];
    // A read may bring more than was asked for. The surplus stays in buf for the next fill or
    // read_line, which is why callers track a position instead of clearing the buffer.
    while (buf.size() < need) {
        long r = io.read(tmp, sizeof tmp);
        if (r <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(r));
    }
    return true;
}

// Takes the next CRLF-ended line from buf starting at pos, reading more only when no full line is
// there. With buf "GET / HTTP/1.1\r\nHost" and pos 0, the line is the first 14 bytes and pos
// becomes 16; "Host" waits for the next call. The line excludes its CRLF, so an empty line marks
// the end of the headers.
bool read_line(Io& io, std::string& buf, std::size_t& pos, std::string& line) {
    char tmp[16384];
    for (;;) {
        auto eol = buf.find("\r\n", pos);
        if (eol != std::string::npos) {
            line = buf.substr(pos, eol - pos);
            pos = eol + 2;
            return true;
        }
        // Gives up once more than 1 MiB is pending without a line end, so that a peer that never
        // sends CRLF cannot grow the buffer without limit.
        if (buf.size() - pos > (1u << 20)) return false;
        long r = io.read(tmp, sizeof tmp);
        if (r <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(r));
    }
}

// The state is the index of the next reply and the list, under its own mutex because requests
// arrive on several threads. The last reply repeats: with three replies, five requests get 0, 1,
// 2, 2, 2. An empty list answers 404.
Reply make_sequence_reply(const std::shared_ptr<std::pair<std::mutex, std::pair<std::size_t, std::vector<Reply>>>>& s) {
    std::lock_guard lk(s->first);
    auto& [next, replies] = s->second;
    if (replies.empty()) return Reply::empty(404);
    std::size_t i = next < replies.size() ? next : replies.size() - 1;
    // The index stops at the list size, so it cannot run on or wrap however many requests follow.
    if (next < replies.size()) ++next;
    return replies[i];
}

}  // namespace

// ---- RecordedRequest, Reply, SSE -------------------------------------------------------------

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

// Returns the text after the first '?'. Both "/a" and "/a?" give an empty string; has_query tells
// them apart.
std::string RecordedRequest::query() const {
    auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

bool RecordedRequest::has_query() const { return target.find('?') != std::string::npos; }

// Names compare without regard to case, and the first match wins when a header is repeated.
// header_count shows whether it was.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return h.value;
    return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& h : headers)
        if (iequals(h.name, name)) ++n;
    return n;
}

// The blank line at the end is what makes a client dispatch the event. Both texts are inserted as
// they are, so each must be a single line.
std::string sse_event(std::string_view event, std::string_view data) {
    return "event: " + std::string(event) + "\ndata: " + std::string(data) + "\n\n";
}

std::string sse_data(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

namespace {

std::string lower_text(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

void skip_blanks(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// The range check comes first for a reason: strchr also matches the terminating zero, so a NUL
// byte would otherwise count as one of the separators by luck. Note that '*', '%' and the single
// quote are token characters, which lets filename*=UTF-8''a%20b pass unquoted.
bool token_char(char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F &&
           std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// The parameters after the first value of a header ("form-data; a=b; c=\"d\""), names in
// lower case, later ones replacing earlier ones; nullopt when they do not parse.
std::optional<std::map<std::string, std::string>> header_params(std::string_view value, std::string& first) {
    skip_blanks(value);
    std::size_t n = 0;
    while (n < value.size() && token_char(value[n])) ++n;
    // The first value may be empty. parse_form_data passes only the text after
    // "multipart/form-data", which normally starts at the ';'.
    first = lower_text(value.substr(0, n));
    value.remove_prefix(n);
    std::map<std::string, std::string> out;
    for (;;) {
        skip_blanks(value);
        if (value.empty()) return out;
        if (value.front() != ';') return std::nullopt;
        value.remove_prefix(1);
        skip_blanks(value);
        // A trailing ';' with nothing behind it is accepted.
        if (value.empty()) return out;
        n = 0;
        while (n < value.size() && token_char(value[n])) ++n;
        if (n == 0) return std::nullopt;
        std::string name = lower_text(value.substr(0, n));
        value.remove_prefix(n);
        skip_blanks(value);
        if (value.empty() || value.front() != '=') return std::nullopt;
        value.remove_prefix(1);
        skip_blanks(value);
        std::string v;
        if (!value.empty() && value.front() == '"') {
            value.remove_prefix(1);
            bool closed = false;
            while (!value.empty()) {
                char c = value.front();
                value.remove_prefix(1);
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash makes the next character literal, so "a\"b" in quotes yields a"b. A
                // backslash as the last character has nothing to escape and fails the parse.
                if (c == '\\') {
                    if (value.empty()) return std::nullopt;
                    c = value.front();
                    value.remove_prefix(1);
                }
                v.push_back(c);
            }
            if (!closed) return std::nullopt;
        } else {
            // An unquoted value ends at the first non-token character, and the next round then
            // demands a ';' or the end. So a=b c fails, while a= gives an empty value.
            n = 0;
            while (n < value.size() && token_char(value[n])) ++n;
            v = std::string(value.substr(0, n));
            value.remove_prefix(n);
        }
        out[name] = std::move(v);
    }
}

// Returns 0 to 15, or -1 for a character that is not a hex digit.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// charset'language'percent-encoded: the UTF-8 text, nullopt for another charset or a bad escape.
std::optional<std::string> extended_value(std::string_view v) {
    auto q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    auto q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    if (lower_text(v.substr(0, q1)) != "utf-8") return std::nullopt;
    std::string out;
    // Decodes byte by byte: UTF-8''%41b becomes "Ab". Bytes are joined as they come, and the
    // result is not checked to be valid UTF-8.
    for (std::size_t i = q2 + 1; i < v.size(); ++i) {
        if (v[i] != '%') {
            out.push_back(v[i]);
            continue;
        }
        // Both digits must lie inside the text, so "%4" at the end is rejected while "%41" at the
        // end passes.
        if (i + 2 >= v.size()) return std::nullopt;
        int hi = hex_digit(v[i + 1]), lo = hex_digit(v[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// One of the parameters `key` and `key*`, the extended one first.
std::optional<std::string> disposition_value(const std::map<std::string, std::string>& params, const std::string& key,
                                             bool& bad) {
    // An extended value that does not decode sets bad and is not replaced by the plain one, so the
    // caller can tell a broken parameter from an absent one. bad is never reset here, which lets
    // one flag cover several calls.
    if (auto ext = params.find(key + "*"); ext != params.end()) {
        auto v = extended_value(ext->second);
        if (!v) bad = true;
        return v;
    }
    if (auto plain = params.find(key); plain != params.end()) return plain->second;
    return std::nullopt;
}

}  // namespace

// Strict parser for a multipart/form-data body: any departure from the expected layout gives
// nullopt rather than a partial list. It walks the body from delimiter to delimiter, splitting
// each part into headers and content.
std::optional<std::vector<FormPart>> parse_form_data(const RecordedRequest& request) {
    std::string first;
    std::string content_type = request.header("Content-Type").value_or("");
    const std::string kType = "multipart/form-data";
    if (lower_text(content_type.substr(0, kType.size())) != kType) return std::nullopt;
    auto params = header_params(std::string_view(content_type).substr(kType.size()), first);
    if (!params || !params->count("boundary") || (*params)["boundary"].empty()) return std::nullopt;
    const std::string delimiter = "--" + (*params)["boundary"];

    std::string_view body = request.body;
    // The body must open with the first delimiter line; text before it is not accepted.
    if (!body.starts_with(delimiter + "\r\n")) return std::nullopt;
    body.remove_prefix(delimiter.size() + 2);
    std::vector<FormPart> parts;
    for (;;) {
        // The CRLF before a delimiter belongs to the delimiter, so it is not part of the content.
        // With boundary X, content "hi" is found in "hi\r\n--X" and stays 2 bytes long.
        auto end = body.find("\r\n" + delimiter);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view part = body.substr(0, end);
        body.remove_prefix(end + 2 + delimiter.size());
        auto blank = part.find("\r\n\r\n");
        std::string_view head;
        // A part that begins with CRLF has an empty header block. blank is set so that blank + 2
        // is where the content starts in both cases: 0 here, and two past the header end when the
        // separator is four bytes. Such a part is then rejected below for lacking a disposition.
        if (part.starts_with("\r\n")) {
            blank = 0;  // no headers
        } else if (blank == std::string_view::npos) {
            return std::nullopt;
        } else {
            head = part.substr(0, blank);
            blank += 2;
        }
        FormPart p;
        p.body = std::string(part.substr(blank + 2));
        bool has_disposition = false;
        while (!head.empty()) {
            auto eol = head.find("\r\n");
            std::string_view line = head.substr(0, eol);
            // The last header line has no CRLF of its own, since the split above removed it, so a
            // missing line end finishes the loop.
            head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
            auto colon = line.find(':');
            if (colon == std::string_view::npos) return std::nullopt;
            std::string name = lower_text(line.substr(0, colon));
            std::string_view value = line.substr(colon + 1);
            skip_blanks(value);
            if (name == "content-type") p.content_type = std::string(value);
            if (name != "content-disposition") continue;
            std::string kind;
            auto d = header_params(value, kind);
            if (!d || kind != "form-data") return std::nullopt;
            // A part without a Content-Disposition of kind form-data makes the whole body
            // unparsable, so a returned part has passed that check. Its name and filename may
            // still be absent.
            has_disposition = true;
            bool bad = false;
            p.name = disposition_value(*d, "name", bad);
            p.filename = disposition_value(*d, "filename", bad);
            if (bad) return std::nullopt;
        }
        if (!has_disposition) return std::nullopt;
        parts.push_back(std::move(p));
        // After a delimiter, "--" ends the form and anything behind it is ignored, while CRLF
        // starts another part. Other text means the delimiter was only the beginning of something
        // longer.
        if (body.starts_with("--")) return parts;
        if (!body.starts_with("\r\n")) return std::nullopt;
        body.remove_prefix(2);
    }
}

Reply Reply::json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = "application/json";
    return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

// An explicitly empty content type makes send_reply leave out the Content-Type header, even if a
// body is added later.
Reply Reply::empty(int status) {
    Reply r;
    r.status = status;
    r.content_type = "";
    return r;
}

// The chunks are sent by send_reply one after another with their delays, and end decides what
// happens after the last one.
Reply Reply::sse(std::vector<Chunk> chunks, StreamEnd end) {
    Reply r;
    r.content_type = "text/event-stream";
    r.headers.push_back({"Cache-Control", "no-cache"});
    r.stream = std::move(chunks);
    r.stream_end = end;
    return r;
}

Reply Reply::close_without_reply() {
    Reply r;
    r.drop = Drop::before_head;
    return r;
}

// The head still announces the full length, so the client can see the cut: a 100-byte body with
// bytes_sent 10 declares 100 and delivers 10 before the connection closes.
Reply Reply::cut_mid_body(int status, std::string body, std::size_t bytes_sent) {
    Reply r = json(status, std::move(body));
    r.drop = Drop::mid_body;
    r.drop_after = bytes_sent;
    return r;
}

// The bytes replace the whole response, status line included; send_reply adds nothing to them and
// ignores status and headers.
Reply Reply::raw_bytes(std::string bytes) {
    Reply r;
    r.raw = std::move(bytes);
    return r;
}

// The body is produced piece by piece while sending, so a very large size costs no memory. Without
// a declared length it goes out chunked.
Reply Reply::huge(int status, std::uint64_t bytes, bool declare_length) {
    Reply r = json(status, "");
    r.generated = Generated{.pattern = "x", .size = bytes, .declare_length = declare_length};
    return r;
}

Reply Reply::endless(int status) {
    Reply r = json(status, "");
    r.generated = Generated{.pattern = "x", .size = kEndless, .declare_length = false};
    return r;
}

Reply Reply::trickle(int status, std::string body, std::chrono::milliseconds per_byte) {
    Reply r = json(status, "");
    // The size is taken before body is moved into the pattern; afterwards it could no longer be
    // relied on. One pass over the pattern, one byte per piece, reproduces the body exactly.
    std::uint64_t size = body.size();
    r.generated = Generated{.pattern = std::move(body), .size = size, .piece = 1, .interval = per_byte};
    return r;
}

// Works on a copy, as do the other with_ methods, so a reply can serve as a base for several
// variants and calls can be chained.
Reply Reply::with_delay(std::chrono::milliseconds d) const {
    Reply r = *this;
    r.delay = d;
    return r;
}

Reply Reply::with_header(std::string name, std::string value) const {
    Reply r = *this;
    r.headers.push_back({std::move(name), std::move(value)});
    return r;
}

Reply Reply::with_content_type(std::string type) const {
    Reply r = *this;
    r.content_type = std::move(type);
    return r;
}

// ---- BoxDouble -------------------------------------------------------------------------------

const std::string BoxDouble::default_models_body =
    R"({"object":"list","data":[)"
    R"({"id":"dizadado/orvik-small","object":"model","owned_by":"orvik","input_modalities":["text","image"]},)"
    R"({"id":"dizadado/orvik-large","object":"model","owned_by":"orvik","input_modalities":["text"]}]})";

const std::string BoxDouble::default_version_body =
    R"({"data":{"backend_version":"1.4.0","os_version":"2025.2","min_app_version":"0.1.0","enforcement":"none"}})";

// Lives on the heap at a fixed address because the server threads hold a pointer to it. mu guards
// the routes, records, counters, certificate and run flags; conns_mu guards the connection list
// and its descriptors. The two are never held together. opt is fixed before the first start and
// read without a lock.
struct BoxDouble::Impl {
    struct Conn {
        int fd = -1;  // -1 once the connection thread closed it (guarded by conns_mu)
        std::thread thread;
        // Set as the thread's last act, so a join after seeing it returns almost at once.
        std::atomic<bool> done{false};
    };

    Options opt;
    std::uint16_t port = 0;

    mutable std::mutex mu;
    mutable std::condition_variable cv;  // new record, stop, release
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::map<std::pair<std::string, std::string>, Handler> prefix_routes;
    Handler fallback;
    std::vector<RecordedRequest> records;
    std::vector<Handshake> handshakes;
    std::size_t accepted = 0;
    Certificate cert;
    std::shared_ptr<SSL_CTX> ctx;
    bool running = false;
    bool stopping = false;
    // Grows by one at each release_held. A held stream waits for a change of this number, not for
    // a flag that someone would have to reset.
    std::uint64_t release_gen = 0;
    std::size_t held = 0;  // streams waiting in hold() now

    std::vector<int> listeners;
    std::vector<std::thread> acceptors;

    std::mutex conns_mu;
    std::list<std::unique_ptr<Conn>> conns;

    // Waits d, or less when the double stops; false when it stopped.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lk(mu);
        // With no delay there is no wait, but the stop check still takes place, so a sender that
        // loops on zero pauses also ends when the double stops.
        if (d.count() > 0) cv.wait_for(lk, d, [&] { return stopping; });
        return !stopping;
    }

    // Like pause, but against a fixed point in time. One that has already passed returns at once,
    // so a late stream catches up.
    bool pause_until(std::chrono::steady_clock::time_point due) {
        std::unique_lock lk(mu);
        cv.wait_until(lk, due, [&] { return stopping; });
        return !stopping;
    }

    void hold() {
        std::unique_lock lk(mu);
        // Remembers the generation at entry. If it is 3, the release that makes it 4 frees this
        // stream, while a stream that arrives afterwards starts from 4 and waits for the next
        // release. A single release therefore frees those waiting now and none to come.
        std::uint64_t gen = release_gen;
        ++held;
        // Wakes wait_for_held, which looks at the count just raised.
        cv.notify_all();
        cv.wait(lk, [&] { return stopping || release_gen != gen; });
        --held;
    }

    // The descriptor is closed and marked -1 under the same lock that stop() uses to shut
    // connections down. Otherwise stop() could act on a number the system had already given to
    // another socket.
    void close_conn(Conn& c) {
        std::lock_guard lk(conns_mu);
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
    }

    // Does nothing when already running. If a bind or listen fails, the sockets opened so far are
    // closed and the state is unchanged. mu is held throughout, so a connection accepted early
    // waits in accept_loop until the start is complete.
    void start() {
        std::lock_guard lk(mu);
        if (running) return;
        ignore_sigpipe();
        std::vector<int> fds;
        try {
            fds.push_back(listen_on(false, port));
            // The chosen port is kept, so the IPv6 listener uses the same number and a start after
            // a stop comes back at the same address.
            if (port == 0) port = local_port(fds[0]);
            if (opt.ipv6) fds.push_back(listen_on(true, port));
        } catch (...) {
            for (int fd : fds) ::close(fd);
            throw;
        }
        listeners = fds;
        stopping = false;
        running = true;
        for (int fd : listeners) acceptors.emplace_back([this, fd] { accept_loop(fd); });
    }

    // Ends in a fixed order: wake the waiting threads, end the acceptors, then end the
    // connections. It joins connection threads, so a handler running on one of them must not call
    // it. A second call returns at once.
    void stop() {
        {
            std::lock_guard lk(mu);
            if (!running) return;
            running = false;
            stopping = true;
        }
        cv.notify_all();
        // Shutting a listener down wakes the thread blocked in accept. The descriptor is closed
        // only after the join, so its number cannot be reused while an acceptor still holds it.
        for (int fd : listeners) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : acceptors) t.join();
        acceptors.clear();
        for (int fd : listeners) ::close(fd);
        listeners.clear();
        std::list<std::unique_ptr<Conn>> all;
        {
            // The acceptors are gone, so no connection can be added after this. Shutdown makes
            // blocked reads and writes return.
            std::lock_guard lk(conns_mu);
            for (auto& c : conns)
                if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
            all.swap(conns);
        }
        // Joined without conns_mu, because each connection thread needs that lock in close_conn
        // before it can finish.
        for (auto& c : all) c->thread.join();
    }

    void accept_loop(int lfd) {
        for (;;) {
            int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // An interrupted call, or a client that gave up before being accepted, says
                // nothing about the listener, so accepting goes on.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                {
                    std::lock_guard lk(mu);
                    if (stopping) return;
                }
                // Out of descriptors or memory: the pause gives open connections time to finish
                // and avoids spinning on a call that fails at once.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                return;
            }
            {
                std::lock_guard lk(mu);
                // A connection accepted while stopping is closed without being counted or served.
                if (stopping) {
                    ::close(fd);
                    return;
                }
                ++accepted;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Held until the thread is stored in its Conn. With two listeners, the other acceptor
            // could otherwise meet an entry whose thread is not yet assigned.
            std::lock_guard lk(conns_mu);
            // Finished connections are collected here, on the next accept, so a long-running
            // double does not pile up ended threads. Those left over are joined by stop().
            for (auto it = conns.begin(); it != conns.end();) {
                if ((*it)->done) {
                    (*it)->thread.join();
                    it = conns.erase(it);
                } else {
                    ++it;
                }
            }
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            Conn* raw = c.get();
            conns.push_back(std::move(c));
            raw->thread = std::thread([this, raw] {
                serve(*raw);
                raw->done = true;
            });
        }
    }

    // Runs one connection from handshake to close on its own thread. It carries a single request;
    // there is no keep-alive.
    void serve(Conn& c) {
        Io io{c.fd, nullptr};
        if (opt.https) {
            std::shared_ptr<SSL_CTX> context;
            {
                std::lock_guard lk(mu);
                // The copy keeps the context alive while the SSL object is made, even if
                // set_certificate replaces it meanwhile. The SSL object then holds its own
                // reference.
                context = ctx;
            }
            SSL* ssl = SSL_new(context.get());
            SSL_set_fd(ssl, c.fd);
            ERR_clear_error();
            bool ok = SSL_accept(ssl) == 1;
            const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            {
                std::lock_guard lk(mu);
                // Failed handshakes are recorded as well, with the server name if the client got
                // as far as sending one, and an empty string if not.
                handshakes.push_back({sni ? sni : "", ok});
            }
            cv.notify_all();
            if (!ok) {
                SSL_free(ssl);
                close_conn(c);
                return;
            }
            io.ssl = ssl;
        }
        bool clean = handle(io);
        if (io.ssl) {
            // The TLS closing message is sent only after a complete reply. Without it, a client
            // can see that a cut connection was truncated and did not end normally.
            if (clean) SSL_shutdown(io.ssl);
            // SSL_free leaves a descriptor given through SSL_set_fd open, so close_conn closes it
            // afterwards.
            SSL_free(io.ssl);
        }
        close_conn(c);
        ERR_clear_error();
    }

    // One request and its reply. Returns true when the connection should end cleanly.
    bool handle(Io& io) {
        // buf keeps all that was received and pos marks how much is consumed. Body bytes that
        // arrive together with the headers are thus found in place.
        std::string buf;
        std::size_t pos = 0;
        std::string line;
        if (!read_line(io, buf, pos, line)) return false;

        RecordedRequest req;
        req.tls = io.ssl != nullptr;
        {
            auto sp1 = line.find(' ');
            auto sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
            // Needs a method and a target, each non-empty and followed by a space. "GET /a?x=1
            // HTTP/1.1" has spaces at 3 and 10, so the target is the 6 bytes from 4. Anything else
            // gets a 400 and is not recorded.
            if (sp1 == std::string::npos || sp2 == std::string::npos || sp1 == 0 || sp2 == sp1 + 1) {
                io.write_all("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return true;
            }
            req.method = line.substr(0, sp1);
            req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            req.version = line.substr(sp2 + 1);
        }
        for (;;) {
            if (!read_line(io, buf, pos, line)) return false;
            if (line.empty()) break;
            auto colon = line.find(':');
            // A header line without a colon is skipped and does not fail the request.
            if (colon == std::string::npos) continue;
            req.headers.push_back({line.substr(0, colon), std::string(trim(std::string_view(line).substr(colon + 1)))});
        }

        auto te = req.header("Transfer-Encoding");
        // Tests only the end of the value, so "gzip, chunked" counts too. The chunk framing is
        // removed, but any other coding stays in the recorded body.
        bool chunked = te && te->size() >= 7 && iequals(std::string_view(*te).substr(te->size() - 7), "chunked");
        auto cl = req.header("Content-Length");
        bool has_body = chunked || (cl && *cl != "0");
        if (has_body) {
            auto expect = req.header("Expect");
            // A client that sent this header may hold its body back until it gets the interim
            // reply, so the reply must go out before the body is read.
            if (expect && iequals(*expect, "100-continue") && !io.write_all("HTTP/1.1 100 Continue\r\n\r\n"))
                return false;
        }
        if (chunked) {
            for (;;) {
                if (!read_line(io, buf, pos, line)) return false;
                std::size_t size = 0;
                try {
                    // The size is hexadecimal and may be followed by an extension after ';':
                    // "1a;x=y" means 26 bytes. A line that is no number makes stoul throw, and the
                    // connection is dropped without a reply.
                    size = std::stoul(line.substr(0, line.find(';')), nullptr, 16);
                } catch (...) {
                    return false;
                }
                if (size == 0) {
                    // The zero chunk may be followed by trailer lines. They are read up to the
                    // empty line and not kept.
                    do {
                        if (!read_line(io, buf, pos, line)) return false;
                    } while (!line.empty());
                    break;
                }
                // The two extra bytes are the CRLF after the chunk data. For "5\r\nhello\r\n", 7
                // bytes are needed behind the size line, and 5 of them go into the body.
                if (!fill(io, buf, pos + size + 2)) return false;
                req.body.append(buf, pos, size);
                pos += size + 2;
            }
        } else if (cl) {
            std::size_t n = 0;
            try {
                n = std::stoul(*cl);
            } catch (...) {
                return false;
            }
            if (!fill(io, buf, pos + n)) return false;
            // Takes exactly the declared length; bytes beyond it in the buffer are ignored.
            req.body = buf.substr(pos, n);
        }
        req.received_at = std::chrono::steady_clock::now();

        Handler handler;
        {
            std::lock_guard lk(mu);
            // Recorded once the whole body is in but before the handler runs, so wait_for_requests
            // can return while the reply is still on its way.
            records.push_back(req);
            auto it = routes.find({req.method, req.path()});
            // An exact route wins, then the longest matching prefix, then the fallback. Routes
            // match the path without its query, and the method with its case.
            handler = it != routes.end() ? it->second : fallback;
            if (it == routes.end()) {
                // the longest prefix of the path that has a route
                std::size_t best = 0;
                for (const auto& [key, h] : prefix_routes) {
                    // With prefixes "/v1/" and "/v1/files/", a request for "/v1/files/7" goes to
                    // the second. The >= lets an empty prefix match while best is still 0.
                    if (key.first == req.method && req.path().starts_with(key.second) && key.second.size() >= best) {
                        best = key.second.size();
                        handler = h;
                    }
                }
            }
        }
        cv.notify_all();

        Reply reply;
        if (handler) {
            try {
                // Runs on a copy of the handler with mu released, so a handler may change routes
                // or read the records, and a slow one does not hold up other connections.
                reply = handler(req);
            } catch (const std::exception& e) {
                reply = Reply::text(500, std::string("handler threw: ") + e.what());
            }
        } else {
            reply = Reply::empty(404);
        }
        if (opt.log) {
            std::string what = reply.raw ? "raw" : reply.drop == Drop::before_head ? "dropped" : std::to_string(reply.status);
            std::fprintf(stderr, "%s %s -> %s\n", req.method.c_str(), req.target.c_str(), what.c_str());
        }
        // A reply to HEAD has the same head as for GET, declared length included, but no body.
        return send_reply(io, reply, req.method == "HEAD");
    }

    // Sends the pattern repeated up to size bytes, or without end for kEndless. An endless reply
    // finishes only when a write fails or the double stops. The pause comes before each piece, the
    // first included.
    bool send_generated(Io& io, const Generated& g, bool chunked) {
        const std::string& pat = g.pattern.empty() ? std::string("x") : g.pattern;
        std::size_t piece_size = std::max<std::size_t>(1, g.piece);
        std::string piece;
        std::uint64_t sent = 0;
        while (g.size == kEndless || sent < g.size) {
            if (!pause(g.interval)) return false;
            std::uint64_t n = piece_size;
            // Shortens the last piece: size 10 in pieces of 4 goes out as 4, 4 and 2.
            if (g.size != kEndless) n = std::min<std::uint64_t>(n, g.size - sent);
            if (pat.size() == 1) {
                piece.assign(n, pat[0]);
            } else {
                piece.clear();
                // The position counts from the start of the body, so the pattern runs on across
                // pieces. "abc" in pieces of 2 gives "ab", "ca", "bc".
                for (std::uint64_t i = 0; i < n; ++i) piece.push_back(pat[(sent + i) % pat.size()]);
            }
            if (chunked) {
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                if (!io.write_all(size)) return false;
            }
            if (!io.write_all(piece) || (chunked && !io.write_all("\r\n"))) return false;
            sent += n;
        }
        return chunked ? io.write_all("0\r\n\r\n") : true;
    }

    // Returns true when the connection should end cleanly and false when it should just be cut,
    // which serve() turns into a TLS closing message or none. Headers set on the reply take
    // precedence over those worked out here.
    bool send_reply(Io& io, const Reply& r, bool head_only) {
        if (!pause(r.delay)) return false;
        if (r.raw) {
            io.write_all(*r.raw);
            return true;
        }
        // Checked after the delay, so a dropped connection can also be a late one.
        if (r.drop == Drop::before_head) return false;

        auto has = [&](std::string_view name) {
            for (const auto& h : r.headers)
                if (iequals(h.name, name)) return true;
            return false;
        };
        bool bodiless = r.status < 200 || r.status == 204 || r.status == 304;
        // An unset content type means JSON when there is a plain body and no header otherwise. One
        // set to the empty string suppresses the header in every case.
        std::string ct = r.content_type ? *r.content_type : (!r.stream && !r.body.empty() ? "application/json" : "");
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
        if (!ct.empty() && !has("Content-Type")) head += "Content-Type: " + ct + "\r\n";
        const Generated* gen = r.generated ? &*r.generated : nullptr;
        bool gen_length = gen && gen->declare_length && gen->size != kEndless;
        // Used when the length is not announced: for streams that ask for it and generated bodies
        // without a declared length. A framing header set by hand switches it off, and the body
        // then goes out unframed.
        bool chunked = ((r.stream && r.chunked) || (gen && !gen_length)) && !has("Transfer-Encoding") &&
                       !has("Content-Length");
        if (chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        } else if (!r.stream && !bodiless && !has("Content-Length") && !has("Transfer-Encoding")) {
            // A generated body that gets here has a finite size, since endless ones are either
            // chunked or carry their own framing header.
            std::uint64_t length = gen ? gen->size : r.body.size();
            head += "Content-Length: " + std::to_string(length) + "\r\n";
        }
        if (!has("Connection")) head += "Connection: close\r\n";
        for (const auto& h : r.headers) head += h.name + ": " + h.value + "\r\n";
        head += "\r\n";
        if (!io.write_all(head)) return false;
        // A status that allows no body still sends one if a stream was set explicitly.
        if (head_only || (bodiless && !r.stream)) return true;
        // A generated body takes precedence over both the stream and the plain body.
        if (gen) return send_generated(io, *gen, chunked);

        if (!r.stream) {
            if (r.drop == Drop::mid_body) {
                // Cuts at the shorter of the two lengths, so a drop_after beyond the body sends
                // all of it and still ends as a cut.
                io.write_all(std::string_view(r.body).substr(0, std::min(r.drop_after, r.body.size())));
                return false;
            }
            return io.write_all(r.body);
        }
        auto due = std::chrono::steady_clock::now();
        for (const auto& chunk : *r.stream) {
            // Due times add up from the start of the stream. With two delays of 100 ms and a first
            // write taking 30 ms, pacing by the clock sends the second chunk at 200 ms, and plain
            // pauses send it at 230 ms.
            due += chunk.delay;
            if (!(r.paced_by_clock ? pause_until(due) : pause(chunk.delay))) return false;
            // An empty chunk serves as a delay only. Written in chunked form it would read as the
            // zero chunk and end the body early.
            if (chunk.data.empty()) continue;
            std::string out;
            if (chunked) {
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", chunk.data.size());
                out = size + chunk.data + "\r\n";
            } else {
                out = chunk.data;
            }
            // A vanished client shows up only when a write fails, which can be some chunks after
            // it left. The callback runs on the connection thread with no lock held.
            if (!io.write_all(out)) {
                if (r.on_client_gone) r.on_client_gone();
                return false;
            }
        }
        switch (r.stream_end) {
        // The closing zero chunk is left out, so a chunked stream is visibly incomplete.
        case StreamEnd::cut: return false;
        case StreamEnd::hold:
            hold();
            {
                // hold() returns for a release and for a stop. After a stop the stream is cut;
                // after a release it ends as a normal close does.
                std::lock_guard lk(mu);
                if (stopping) return false;
            }
            [[fallthrough]];
        case StreamEnd::close:
            if (chunked) return io.write_all("0\r\n\r\n");
            // Without chunked framing, closing the connection is what marks the end of the stream.
            return true;
        }
        return true;
    }
};

BoxDouble::BoxDouble() : BoxDouble(Options{}) {}

// Certificate, context and default routes are in place before start(), so the first connection
// already finds them. The constructor throws if the certificate is unusable or a port cannot be
// bound.
BoxDouble::BoxDouble(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->opt = std::move(options);
    impl_->port = impl_->opt.port;
    if (impl_->opt.https) {
        impl_->cert = impl_->opt.certificate ? *impl_->opt.certificate : make_self_signed("orvik-test");
        impl_->ctx = make_server_ctx(impl_->cert);
    }
    if (impl_->opt.default_routes) install_default_routes();
    impl_->start();
}

BoxDouble::~BoxDouble() {
    if (impl_) impl_->stop();
}

// Only the pointer moves, so the running threads keep their Impl. The moved-from object has none;
// it may be destroyed or assigned to, but not used otherwise.
BoxDouble::BoxDouble(BoxDouble&&) noexcept = default;

BoxDouble& BoxDouble::operator=(BoxDouble&& other) noexcept {
    if (this != &other) {
        // The server held so far must be stopped before its Impl is destroyed, since its threads
        // still use it.
        if (impl_) impl_->stop();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

void BoxDouble::start() { impl_->start(); }
void BoxDouble::stop() { impl_->stop(); }

bool BoxDouble::running() const {
    std::lock_guard lk(impl_->mu);
    return impl_->running;
}

// Read without a lock: the constructor's start has fixed the number, and later starts reuse it.
std::uint16_t BoxDouble::port() const { return impl_->port; }
bool BoxDouble::https() const { return impl_->opt.https; }

std::string BoxDouble::base_url() const {
    return std::string(https() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string BoxDouble::base_url_v6() const {
    return std::string(https() ? "https" : "http") + "://[::1]:" + std::to_string(port());
}

Certificate BoxDouble::certificate() const {
    std::lock_guard lk(impl_->mu);
    return impl_->cert;
}

void BoxDouble::set_certificate(Certificate cert) {
    if (!impl_->opt.https) throw std::logic_error("box double: set_certificate on an HTTP double");
    // Built before anything is changed, so an unusable certificate throws and leaves the current
    // one working. Connections already open keep the old context; later handshakes use the new
    // one.
    auto ctx = make_server_ctx(cert);
    std::lock_guard lk(impl_->mu);
    impl_->cert = std::move(cert);
    impl_->ctx = std::move(ctx);
}

void BoxDouble::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lk(impl_->mu);
    // A second registration for the same method and path replaces the first.
    impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void BoxDouble::on(std::string method, std::string path, Reply reply) {
    // The reply is stored in the handler and copied for each request, so it can be served any
    // number of times.
    on(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void BoxDouble::on_sequence(std::string method, std::string path, std::vector<Reply> replies) {
    // Shared because handle() copies the handler for each request; with the state inside the
    // handler, every copy would begin again at the first reply.
    auto state = std::make_shared<std::pair<std::mutex, std::pair<std::size_t, std::vector<Reply>>>>();
    state->second.second = std::move(replies);
    on(std::move(method), std::move(path), [state](const RecordedRequest&) { return make_sequence_reply(state); });
}

void BoxDouble::on_prefix(std::string method, std::string prefix, Handler handler) {
    std::lock_guard lk(impl_->mu);
    impl_->prefix_routes[{std::move(method), std::move(prefix)}] = std::move(handler);
}

void BoxDouble::set_fallback(Handler handler) {
    std::lock_guard lk(impl_->mu);
    impl_->fallback = std::move(handler);
}

// Removes an exact route only; prefix routes are untouched, and an unknown route is ignored.
void BoxDouble::remove(const std::string& method, const std::string& path) {
    std::lock_guard lk(impl_->mu);
    impl_->routes.erase({method, path});
}

// The default routes go too, but the fallback stays in force.
void BoxDouble::clear_routes() {
    std::lock_guard lk(impl_->mu);
    impl_->routes.clear();
    impl_->prefix_routes.clear();
}

void BoxDouble::install_default_routes() {
    on("GET", "/v1/models", Reply::json(200, default_models_body));
    on("GET", "/v1/meta/version", Reply::json(200, default_version_body));
}

// Returns a copy, which later requests do not change.
std::vector<RecordedRequest> BoxDouble::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->records;
}

std::vector<RecordedRequest> BoxDouble::requests_to(std::string_view method, std::string_view path) const {
    std::vector<RecordedRequest> out;
    std::lock_guard lk(impl_->mu);
    for (const auto& r : impl_->records)
        if (r.method == method && r.path() == path) out.push_back(r);
    return out;
}

std::size_t BoxDouble::request_count() const {
    std::lock_guard lk(impl_->mu);
    return impl_->records.size();
}

// Clears only the requests. wait_for_requests then counts from zero again, while connection_count
// and the handshakes keep their totals.
void BoxDouble::clear_requests() {
    std::lock_guard lk(impl_->mu);
    impl_->records.clear();
}

// Counts the records currently kept, so it returns true at once if n are already there, and false
// if the timeout passes first.
bool BoxDouble::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->records.size() >= n; });
}

bool BoxDouble::wait_for_handshakes(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->handshakes.size() >= n; });
}

// Counts the streams waiting at this moment, not all that ever waited. Waiting here before
// release_held makes sure the release reaches them.
bool BoxDouble::wait_for_held(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->held >= n; });
}

// Total accepted since construction, including connections whose handshake failed or that sent no
// request.
std::size_t BoxDouble::connection_count() const {
    std::lock_guard lk(impl_->mu);
    return impl_->accepted;
}

std::vector<Handshake> BoxDouble::handshakes() const {
    std::lock_guard lk(impl_->mu);
    return impl_->handshakes;
}

void BoxDouble::release_held() {
    {
        std::lock_guard lk(impl_->mu);
        // Raised under the lock, so a stream that is just entering hold() either sees the new
        // number as its start or is woken by the change.
        ++impl_->release_gen;
    }
    impl_->cv.notify_all();
}

// ---- SilentPeer, ClosedPort ------------------------------------------------------------------

struct SilentPeer::Impl {
    int lfd = -1;
    std::uint16_t port = 0;
    bool close_on_accept = false;
    std::thread thread;
    std::mutex mu;
    // Accepted sockets that are kept open, with nothing read from them or written to them, until
    // the destructor closes them.
    std::vector<int> held;
    std::size_t accepted = 0;
};

// Accepts connections on a free IPv4 loopback port and then says nothing: a client can connect but
// gets no answer, or an immediate close with close_on_accept. The thread uses the Impl directly,
// so it does not depend on where the SilentPeer object lies.
SilentPeer::SilentPeer(bool close_on_accept) : impl_(std::make_unique<Impl>()) {
    impl_->close_on_accept = close_on_accept;
    impl_->lfd = listen_on(false, 0);
    impl_->port = local_port(impl_->lfd);
    impl_->thread = std::thread([p = impl_.get()] {
        for (;;) {
            int fd = ::accept4(p->lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::lock_guard lk(p->mu);
            ++p->accepted;
            if (p->close_on_accept)
                ::close(fd);
            else
                p->held.push_back(fd);
        }
    });
}

SilentPeer::~SilentPeer() {
    ::shutdown(impl_->lfd, SHUT_RDWR);
    // The shutdown above makes accept fail and the thread return. Only after the join are the
    // listener and held closed, which is why held needs no lock here.
    impl_->thread.join();
    ::close(impl_->lfd);
    for (int fd : impl_->held) ::close(fd);
}

std::uint16_t SilentPeer::port() const { return impl_->port; }

std::size_t SilentPeer::accepted() const {
    std::lock_guard lk(impl_->mu);
    return impl_->accepted;
}

// Binds a free port without listening on it. While the object lives, the port stays reserved and
// connecting to it is refused.
ClosedPort::ClosedPort() {
    fd_ = listen_on(false, 0, false);
    port_ = local_port(fd_);
}

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvik::testing

#pragma once
// The one HTTP helper for talking to the box (libcurl): a fresh easy handle per request,
// pinned certificates checked by the SHA-256 of the leaf (VERIFYPEER on, host check off, no
// TLS session reuse), connect 15 s, reply head 15 s; a body read at once allows 15 s of silence
// between reads, at most kMaxBodyBytes, and a total deadline of 15 s from the end of the head
// that moves on by 1 s for every 64 KiB read (a large file on a slow link arrives, a box that
// trickles is cut); a streamed body allows 15 s of silence per read; no redirects, no default
// form Content-Type; a header with a control character in its name or value fails the request
// before anything is sent.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::http {

struct Header {
    std::string name;
    std::string value;
};

// A request body read while it is sent: its size is known first, its bytes may still be on
// their way (a file the page hands over in pieces).
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual std::size_t size() const = 0;
    // Up to `n` bytes from `offset` (which may go back to 0 when the transfer starts again); 0
    // only past the end. An error ends the transfer with its text.
    virtual std::expected<std::size_t, std::string> read(std::size_t offset, char* out, std::size_t n) = 0;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;        // replace curl's defaults of the same name (e.g. Accept)
    std::optional<std::string> body;    // nullopt: no body at all (Content-Length: 0 on POST)
    std::shared_ptr<BodySource> body_source;  // in place of `body`: sent as it is read
};

// The most a body read at once may hold. No JSON reply of the box comes near it; a bigger body
// is refused, so a box cannot make the app hold more than this for one reply. A request that
// may fetch more (a file download) sets its own ClientConfig::max_body.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

struct Response {
    long status = 0;
    std::vector<Header> headers;
    std::string body;
    // Set when the head arrived but the body could not be read in full (its deadline passed,
    // it is larger than max_body, the connection broke): `body` is then empty.
    std::optional<std::string> body_error;
    // The body was longer than the caller wanted to keep and was cut there (no error).
    bool body_cut = false;
    std::optional<std::string> header(std::string_view name) const;  // ASCII case ignored
};

struct ClientConfig {
    std::optional<std::string> pinned_sha256;  // 64 hex; set: the leaf must match
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::milliseconds head_timeout{15000};
    // A body read at once: its total deadline, from the end of the head, before a byte is read;
    // every body_rate_bytes read move it on by body_rate_time (0 bytes: it never moves).
    std::chrono::milliseconds body_timeout{15000};
    std::chrono::milliseconds body_rate_time{1000};
    std::size_t body_rate_bytes = std::size_t{64} << 10;
    std::chrono::milliseconds idle_timeout{15000};  // any body: the longest silence between reads
    std::size_t max_body = kMaxBodyBytes;           // a body read at once
    std::optional<std::chrono::milliseconds> total_timeout;  // uploads: 180 s
};

struct TransportError {
    std::string message;   // human text; contains "pinned cert mismatch" on a pin failure
    bool timed_out = false;
    bool pin_mismatch = false;
    // The request went out to the box (a connection was made and the request sent): what failed
    // came after, so the box was reached.
    bool reached = false;
    bool source_failed = false;  // the request's BodySource ended it (the message is its text)
};

// How much of the body send() reads, chosen once the status is known: nullopt reads all of it
// (within its deadlines and max_body), n keeps the first n bytes and stops there, 0 none.
using BodyKeep = std::function<std::optional<std::size_t>(long status)>;

// No reply head (connection, TLS, time-out, a refused header): the error. A head: the
// response, whose body_error says when the body could not be read in full.
std::expected<Response, TransportError> send(const ClientConfig& config, const Request& request,
                                             const BodyKeep& keep = {});

// Streamed reply: on_head gets the status and headers once; on_data gets body bytes as they
// arrive. Either returning false stops the transfer (that is no error).
using HeadFn = std::function<bool(long status, const std::vector<Header>& headers)>;
using DataFn = std::function<bool(std::string_view chunk)>;
std::expected<long, TransportError> send_streaming(const ClientConfig& config, const Request& request,
                                                   const HeadFn& on_head, const DataFn& on_data);

}  // namespace orvik::http

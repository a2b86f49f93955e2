#pragma once
// The one HTTP helper for talking to the box (libcurl): a fresh easy handle per request,
// pinned certificates checked by the SHA-256 of the leaf (VERIFYPEER on, host check off, no
// TLS session reuse), connect 15 s, reply head 15 s, then 15 s as the longest silence while
// reading (no total time-out unless asked), no redirects, no default form Content-Type.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::http {

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;        // replace curl's defaults of the same name (e.g. Accept)
    std::optional<std::string> body;    // nullopt: no body at all (Content-Length: 0 on POST)
};

struct Response {
    long status = 0;
    std::vector<Header> headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;  // ASCII case ignored
};

struct ClientConfig {
    std::optional<std::string> pinned_sha256;  // 64 hex; set: the leaf must match
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::milliseconds head_timeout{15000};
    std::chrono::milliseconds idle_timeout{15000};
    std::optional<std::chrono::milliseconds> total_timeout;  // uploads: 180 s
};

struct TransportError {
    std::string message;   // human text; contains "pinned cert mismatch" on a pin failure
    bool timed_out = false;
    bool pin_mismatch = false;
};

std::expected<Response, TransportError> send(const ClientConfig& config, const Request& request);

// Streamed reply: on_head gets the status and headers once; on_data gets body bytes as they
// arrive. Either returning false stops the transfer (that is no error).
using HeadFn = std::function<bool(long status, const std::vector<Header>& headers)>;
using DataFn = std::function<bool(std::string_view chunk)>;
std::expected<long, TransportError> send_streaming(const ClientConfig& config, const Request& request,
                                                   const HeadFn& on_head, const DataFn& on_data);

}  // namespace orvik::http

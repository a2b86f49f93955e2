#pragma once
// The client and URL of every sign-in request, and the one exchange helper they share.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "box_transport/http.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace orvik::auth {

// The client for the current box (pinned when trusted); a build failure is "network_error"
// "TLS client error: {}" and leaves the reachable-address cache alone.
Result<http::ClientConfig> auth_http_client();
// The base URL of the current box followed by `path`.
std::string auth_url(std::string_view path);

struct Exchange {
    long status = 0;
    // Set when the body was read in full; nullopt when it was not wanted or could not be read.
    std::optional<std::string> body;
    std::string body_error;  // why a wanted body could not be read
};

struct Sent {
    std::optional<Exchange> reply;        // nullopt: no reply (connection, TLS, time-out, sending)
    std::string transport_error;          // the client's text when there was no reply
};

// Sends the request; the body is read only when want_body(status) says so, otherwise the
// transfer stops at the head.
Sent auth_send(const http::ClientConfig& client, const http::Request& request,
               const std::function<bool(long)>& want_body);

// A reply body as text: empty when it was not read; ill-formed UTF-8 becomes U+FFFD, one for
// each maximal ill-formed part, and a long text is cut (text::utf8_lossy_bounded), so it can
// go into a message or a log line.
std::string body_text(const std::optional<std::string>& body);

// A POST with a compact JSON body and "Content-Type: application/json".
http::Request json_post(std::string url, const Json& body);

// The plain box request used by auth_capabilities (no sign-in lock): the standard client,
// whose build failure empties the address cache, the base URL, and the error helpers.
Result<http::ClientConfig> standard_box_client();
std::string box_url(std::string_view path);
CommandError network_error_forget(std::string message);
CommandError status_error(long status, const std::string& body);

}  // namespace orvik::auth

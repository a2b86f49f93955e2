#pragma once
// The client for the current box and the helpers every box request uses.
//
// A standard box request:
//   auto token = auth::require_access_token(state);           // if signed in
//   auto client = box::box_client();                           // or its CommandError
//   http::Request req{.method = "GET", .url = box::box_base_url() + "/v1/…"};
//   box::bearer_header(req, *token);
//   auto reply = box::send_box_request(*client, req);          // network / status errors
//   auto value = box::read_json_reply(*reply);                 // or read_wrapped_reply
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "box_store/store.hpp"
#include "box_transport/http.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace orvik::box {

inline constexpr std::chrono::milliseconds kBoxTimeout{15000};

// One request's client: the TLS check (pinned or standard) and the time-outs.
struct BoxClient {
    http::ClientConfig config;
    std::expected<http::Response, http::TransportError> send(const http::Request& r,
                                                            const http::BodyKeep& keep = {}) const {
        return http::send(config, r, keep);
    }
};

// Pinned when the current box has scheme exactly "https" and a fingerprint; standard otherwise.
std::expected<BoxClient, std::string> build_box_client();
// build_box_client, its error as network_error "TLS client error: {}" (address cache emptied).
Result<BoxClient> box_client();
// A client with the standard check (system roots and host name) and the given time-out.
BoxClient plain_client(std::chrono::milliseconds timeout = kBoxTimeout);
// How long an upload of a file still arriving from the page waits for its next bytes: 30 s
// (test builds: ORVIK_TEST_BYTES_SILENCE_MS).
std::chrono::milliseconds arriving_file_silence();

void bearer_header(http::Request& request, std::string_view token);

// The message is the body (ill-formed UTF-8 replaced, at most text::kMaxQuotedText bytes, "…"
// when cut), or "HTTP {status}" when it is empty or a page of markup (it begins with "<": a
// proxy's error page, which no one should be shown).
CommandError http_status_error(std::uint16_t status, std::string_view body);
// A page of markup (a proxy's or web server's error page), not a message of the box's: it
// begins with "<" after any white space.
bool is_markup(std::string_view body);
// For a reply that may hold a secret: the body is never quoted. The code is the known refusal
// of the box's account service that a JSON body names (an allow-list: "no_pending_enrollment",
// "api_key_limit_reached", …), else "rate_limited" for 429, else the status's code; the message
// is "HTTP {status}". `cut`: only the start of the body was kept (it names nothing then).
CommandError http_status_error_unquoted(std::uint16_t status, std::string_view body, bool cut);
CommandError network_error_from(std::string message);
CommandError network_error_forget_host(std::string message);
CommandError bad_request_error(std::string message);
CommandError upstream_error_from(std::string message);
// A request whose body stopped on this side (the file the page hands over stopped arriving, or
// the page could not read it): "upload_interrupted" with the reason. The box did nothing wrong,
// so the address cache stays.
CommandError upload_interrupted(std::string message);

// The record in the reply's "data" member (an object; other members skipped, "data" required
// once) or the one element of a one-element array. The error describes the decoding failure.
std::expected<Json, std::string> read_data_envelope(std::string_view body);

// Sends; no reply head: network_error "Request failed: {}" (address cache emptied), or
// upload_interrupted when the request's own body source ended it; a status
// outside 200-299: http_status_error with the start of the body (a body that cannot be read
// counts as empty). A 2xx body is read whole, whether that worked is for the readers below;
// with `success_body` false it is not read at all (the reply is known by its status).
// How an error body becomes the error's message: quoted, or described by its structure.
enum class ErrorBody { Quoted, Described };
Result<http::Response> send_box_request(const BoxClient& client, const http::Request& request,
                                        ErrorBody error_body = ErrorBody::Quoted, bool success_body = true);
// The 2xx body as JSON (strict); a body that could not be read or parsed: upstream_error
// "Failed to parse response: {}". The box was reached: the address cache stays.
Result<Json> read_json_reply(const http::Response& reply);
// The 2xx body's "data" record; failure as above.
Result<Json> read_wrapped_reply(const http::Response& reply);

// "{scheme}://{host}:{port}{path}" for a host from outside: a host that is not a DNS name or
// IP literal gives nullopt (the caller answers as for an unreachable host). IPv6 in brackets.
std::optional<std::string> host_url(std::string_view scheme, std::string_view host, std::uint16_t port,
                                    std::string_view path);

}  // namespace orvik::box

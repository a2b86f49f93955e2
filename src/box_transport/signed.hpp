#pragma once
// Signed-in box requests: the access token (given by the sign-in layer above through a hook in
// shared state), ids placed in paths, and the standard exchange every chat, skills and account
// command makes.
//
//   Result<Json> get_thread(const AccessTokens& tokens, const std::string& id) {
//       auto path = "/v1/chat/threads/" + TRY(path_segment(id));
//       auto reply = TRY(signed_exchange(tokens, BoxCall{.path = path}));
//       return TRY(read_wrapped_reply(reply));
//   }
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "box_transport/client.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace orvik {
struct Context;
}

namespace orvik::box {

// The fresh access token of the signed-in user (refreshed first when due), or none without a
// session. The sign-in layer installs it in shared state; this layer never includes it.
struct AccessTokens {
    std::function<std::optional<std::string>()> fresh;
};

// The hook in the dispatcher's shared state; it outlives every command, so a command's work
// holds the pointer.
const AccessTokens* tokens_of(Context& ctx);

// The token, or "unauthorized" "Authentication required".
Result<std::string> require_access_token(const AccessTokens& tokens);
CommandError unauthorized_error();

// An id or name as one path segment ("/" and every other reserved byte percent-encoded); the
// empty text, "." and ".." would change the path's meaning and are refused with "bad_request".
Result<std::string> path_segment(std::string_view value);

// One signed-in request to the current box. `path` starts with "/" and holds the query.
struct BoxCall {
    std::string method = "GET";
    std::string path{};
    std::optional<Json> json{};                       // sent compact with application/json
    std::optional<std::string> body{};              // a body made by the caller (with content_type)
    std::shared_ptr<http::BodySource> body_source{};  // or one sent as it is read (with content_type)
    std::string content_type{};
    std::vector<http::Header> headers{};              // after Authorization
    std::optional<std::chrono::milliseconds> total_timeout{};  // the whole exchange (uploads)
    std::optional<std::size_t> max_body{};           // a larger body read at once (downloads)
    bool secret_reply = false;  // the reply may carry a secret: an error body is described, never quoted
    bool success_body = true;   // false: a 2xx body is not read, the answer comes with the status
};

// The standard exchange: token, client, base URL + path, Authorization "Bearer {}", send.
// No reply head: "network_error" "Request failed: {}" (the address cache emptied), or
// "upload_interrupted" when the body source ended the request; a status
// outside 200-299: http_status_error. The 2xx reply's body is read whole (body_error says when
// it could not be), unless the call says it is not read at all.
Result<http::Response> signed_exchange(const AccessTokens& tokens, const BoxCall& call);

// The keys of every object, at every depth, in ascending byte order: JSON that this side
// composes (request bodies, stream events) is written so.
Json sorted_keys(Json value);

}  // namespace orvik::box

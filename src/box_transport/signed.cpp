/*
 * Sends requests to the box in the name of the signed-in user. signed_exchange fetches a token
 * through the hook, gets a client, applies the call's limits, builds the request and hands it to
 * send_box_request; a failure in the first two steps returns before anything is sent. The other
 * functions supply the token, prepare ids for paths and order JSON keys.
 */
#include "box_transport/signed.hpp"

#include <algorithm>

#include "box_store/store.hpp"
#include "core/try.hpp"
#include "core/url.hpp"
#include "lib/dispatch.hpp"

namespace orvik::box {

const AccessTokens* tokens_of(Context& ctx) { return &ctx.state.get<AccessTokens>(); }

CommandError unauthorized_error() { return CommandError{"unauthorized", "Authentication required"}; }

Result<std::string> require_access_token(const AccessTokens& tokens) {
    // An uninstalled hook counts as no session; calling an empty std::function would throw.
    std::optional<std::string> token = tokens.fresh ? tokens.fresh() : std::nullopt;
    if (!token) return std::unexpected(unauthorized_error());
    return std::move(*token);
}

Result<std::string> path_segment(std::string_view value) {
    auto s = url::path_segment(value);
    if (!s) return std::unexpected(bad_request_error("Invalid path segment: " + s.error()));
    return std::move(*s);
}

Result<http::Response> signed_exchange(const AccessTokens& tokens, const BoxCall& call) {
    std::string token = TRY(require_access_token(tokens));
    BoxClient client = TRY(box_client());
    if (call.total_timeout) {
        // The whole exchange: the head and the body may take as long as the total allows.
        client.config.total_timeout = *call.total_timeout;
        // The separate limits are raised as well, since their defaults could otherwise end a long
        // upload before its total is used up.
        client.config.head_timeout = *call.total_timeout;
        client.config.body_timeout = *call.total_timeout;
        client.config.idle_timeout = *call.total_timeout;
    }
    if (call.max_body) client.config.max_body = *call.max_body;
    http::Request req;
    req.method = call.method;
    req.url = box_base_url() + call.path;
    bearer_header(req, token);
    for (const auto& h : call.headers) req.headers.push_back(h);
    // At most one body is sent: json wins over body, and body over body_source.
    if (call.json) {
        req.headers.push_back({"Content-Type", "application/json"});
        req.body = dump_compact(*call.json);
    } else if (call.body) {
        req.headers.push_back({"Content-Type", call.content_type});
        req.body = *call.body;
    } else if (call.body_source) {
        req.headers.push_back({"Content-Type", call.content_type});
        req.body_source = call.body_source;
    }
    return send_box_request(client, req, call.secret_reply ? ErrorBody::Described : ErrorBody::Quoted,
                            call.success_body);
}

// Works on its own copy and keeps the order of array elements: {"b":1,"a":[{"d":2,"c":3}]} is
// rebuilt as a, then b, with c before d inside.
Json sorted_keys(Json value) {
    if (value.is_array()) {
        for (auto& e : value) e = sorted_keys(std::move(e));
        return value;
    }
    if (!value.is_object()) return value;
    std::vector<std::pair<std::string, Json>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), std::move(it.value()));
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (auto& [k, v] : members) out[k] = sorted_keys(std::move(v));
    return out;
}

}  // namespace orvik::box

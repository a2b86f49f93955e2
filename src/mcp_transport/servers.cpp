/*
 * Turns each MCP operation into one HTTP call to the box and reads the reply into a record type
 * from records.hpp. Calls about a single server get their path from server_path; the token update
 * also takes a body prepared beforehand by my_token_body. The endpoint URL is the exception: it is
 * put together here without a request or tokens.
 */
#include "mcp_transport/servers.hpp"

#include "box_store/store.hpp"
#include "box_transport/typed_reply.hpp"
#include "core/try.hpp"
#include "mcp_transport/records.hpp"

namespace orvik::mcp {
namespace {

using box::AccessTokens;
using box::BoxCall;
using box::fetch_data;
using box::fetch_record;

Json string_map_to_json(const TextMap& map) {
    Json out = Json::object();
    for (const auto& [k, v] : map) out[k] = v;
    return out;
}

// "/v1/me/mcp/servers/{name}{rest}", the name as one segment.
Result<std::string> server_path(const std::string& name, std::string_view rest) {
    // A name that path_segment refuses returns its error from here, and the callers' own TRY
    // passes it on before any request is sent. With rest "/test", the name "docs" gives
    // "/v1/me/mcp/servers/docs/test".
    return "/v1/me/mcp/servers/" + TRY(box::path_segment(name)) + std::string(rest);
}

}  // namespace

Json my_token_body(const std::optional<std::string>& token, const std::optional<TextMap>& extra_headers,
                   const std::optional<TextMap>& values) {
    Json body = Json::object();
    // Values win: when they are given, token and extra headers are left out. The test is for
    // presence, so an empty map still sends {"values":{}}.
    if (values) {
        body["values"] = string_map_to_json(*values);
        return body;
    }
    if (extra_headers) body["extra_headers"] = string_map_to_json(*extra_headers);
    // The token key is always written in this form, null when no token was given, while
    // extra_headers is left out when absent. With neither given the body is {"token":null}.
    body["token"] = token ? Json(*token) : Json(nullptr);
    return body;
}

Result<Json> list_own_servers(const AccessTokens& tokens) {
    // The whole reply is read as the record, since outbound_enabled sits beside the list in `data`
    // and the page receives both.
    return fetch_record<McpServerListView>(tokens, BoxCall{.path = "/v1/me/mcp/servers"});
}

Result<Json> set_enabled(const AccessTokens& tokens, const std::string& name, bool enabled) {
    return fetch_data<McpServerView>(tokens, BoxCall{.method = "PUT",
                                                     .path = TRY(server_path(name, "/enabled")),
                                                     .json = Json{{"enabled", enabled}}});
}

Result<Json> set_my_token(const AccessTokens& tokens, const std::string& name, const Json& body) {
    return fetch_data<McpServerView>(
        tokens, BoxCall{.method = "PUT", .path = TRY(server_path(name, "/my-token")), .json = body});
}

Result<Json> test_own_server(const AccessTokens& tokens, const std::string& name) {
    return fetch_data<McpTestResult>(tokens, BoxCall{.method = "POST", .path = TRY(server_path(name, "/test"))});
}

Result<Json> list_requests(const AccessTokens& tokens) {
    return fetch_data<std::vector<McpServerRequestView>>(tokens, BoxCall{.path = "/v1/me/mcp/requests"});
}

Result<Json> create_request(const AccessTokens& tokens, const std::string& name, const std::string& url,
                            bool personal_token_intended) {
    Json body = Json::object();
    body["name"] = name;
    body["personal_token_intended"] = personal_token_intended;
    body["url"] = url;
    return fetch_data<McpServerRequestView>(tokens,
                                            BoxCall{.method = "POST", .path = "/v1/me/mcp/requests", .json = body});
}

Result<Json> inbound_info(const AccessTokens& tokens) {
    return fetch_record<McpInboundInfo>(tokens, BoxCall{.path = "/v1/mcp"});
}

Json endpoint_url() { return Json(box::box_base_url() + "/v1/mcp"); }

}  // namespace orvik::mcp

#include "mcp_transport/servers.hpp"

#include "box_store/store.hpp"
#include "box_transport/typed_reply.hpp"
#include "core/try.hpp"
#include "mcp_transport/records.hpp"

namespace orvik::mcp {
namespace {

using box::AccessTokens;
using box::BoxCall;
using box::read_reply;
using box::signed_exchange;
using box::Wrapper;

Json string_map_to_json(const TextMap& map) {
    Json out = Json::object();
    for (const auto& [k, v] : map) out[k] = v;
    return out;
}

// "/v1/me/mcp/servers/{name}{rest}", the name as one segment.
Result<std::string> server_path(const std::string& name, std::string_view rest) {
    return "/v1/me/mcp/servers/" + TRY(box::path_segment(name)) + std::string(rest);
}

Result<Json> server_reply(const AccessTokens& tokens, const BoxCall& call) {
    auto reply = TRY(signed_exchange(tokens, call));
    return records::write(TRY(read_reply<Wrapper<McpServerView>>(reply)).data);
}

}  // namespace

Json my_token_body(const std::optional<std::string>& token, const std::optional<TextMap>& extra_headers,
                   const std::optional<TextMap>& values) {
    Json body = Json::object();
    if (values) {
        body["values"] = string_map_to_json(*values);
        return body;
    }
    if (extra_headers) body["extra_headers"] = string_map_to_json(*extra_headers);
    body["token"] = token ? Json(*token) : Json(nullptr);
    return body;
}

Result<Json> list_own_servers(const AccessTokens& tokens) {
    auto reply = TRY(signed_exchange(tokens, BoxCall{.path = "/v1/me/mcp/servers"}));
    return records::write(TRY(read_reply<McpServerListView>(reply)));
}

Result<Json> set_enabled(const AccessTokens& tokens, const std::string& name, bool enabled) {
    return server_reply(tokens, BoxCall{.method = "PUT",
                                        .path = TRY(server_path(name, "/enabled")),
                                        .json = Json{{"enabled", enabled}}});
}

Result<Json> set_my_token(const AccessTokens& tokens, const std::string& name, const Json& body) {
    return server_reply(tokens, BoxCall{.method = "PUT", .path = TRY(server_path(name, "/my-token")), .json = body});
}

Result<Json> test_own_server(const AccessTokens& tokens, const std::string& name) {
    auto reply = TRY(signed_exchange(tokens, BoxCall{.method = "POST", .path = TRY(server_path(name, "/test"))}));
    return records::write(TRY(read_reply<Wrapper<McpTestResult>>(reply)).data);
}

Result<Json> list_requests(const AccessTokens& tokens) {
    auto reply = TRY(signed_exchange(tokens, BoxCall{.path = "/v1/me/mcp/requests"}));
    return box::write_list(TRY(read_reply<Wrapper<std::vector<McpServerRequestView>>>(reply)).data);
}

Result<Json> create_request(const AccessTokens& tokens, const std::string& name, const std::string& url,
                            bool personal_token_intended) {
    Json body = Json::object();
    body["name"] = name;
    body["personal_token_intended"] = personal_token_intended;
    body["url"] = url;
    auto reply = TRY(signed_exchange(tokens, BoxCall{.method = "POST", .path = "/v1/me/mcp/requests", .json = body}));
    return records::write(TRY(read_reply<Wrapper<McpServerRequestView>>(reply)).data);
}

Result<Json> inbound_info(const AccessTokens& tokens) {
    auto reply = TRY(signed_exchange(tokens, BoxCall{.path = "/v1/mcp"}));
    return records::write(TRY(read_reply<McpInboundInfo>(reply)));
}

Json endpoint_url() { return Json(box::box_base_url() + "/v1/mcp"); }

}  // namespace orvik::mcp

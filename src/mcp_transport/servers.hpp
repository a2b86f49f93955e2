#pragma once
// The MCP servers the box offers the user, the user's values for them, live tests, access
// requests and the box's own endpoint: each command one signed-in exchange (the endpoint's
// address none).
#include <map>
#include <optional>
#include <string>

#include "box_transport/signed.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace orvik::mcp {

using TextMap = std::map<std::string, std::string>;  // iterates in ascending byte order of keys

// The body of mcp_set_my_token, keys ascending at every level:
//   values given (even {}):      {"values":{…}}
//   else, extra headers given:   {"extra_headers":{…},"token":text or null}
//   else:                        {"token":text or null}
Json my_token_body(const std::optional<std::string>& token, const std::optional<TextMap>& extra_headers,
                   const std::optional<TextMap>& values);

Result<Json> list_own_servers(const box::AccessTokens& tokens);
Result<Json> set_enabled(const box::AccessTokens& tokens, const std::string& name, bool enabled);
Result<Json> set_my_token(const box::AccessTokens& tokens, const std::string& name, const Json& body);
Result<Json> test_own_server(const box::AccessTokens& tokens, const std::string& name);
Result<Json> list_requests(const box::AccessTokens& tokens);
Result<Json> create_request(const box::AccessTokens& tokens, const std::string& name, const std::string& url,
                            bool personal_token_intended);
Result<Json> inbound_info(const box::AccessTokens& tokens);
// The base URL followed by "/v1/mcp"; no token, no request.
Json endpoint_url();

}  // namespace orvik::mcp

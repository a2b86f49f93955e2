#pragma once
// The MCP records the box's replies are read into and the page receives, each declared once as
// a field table (strict reading, writing in table order, defaults filled in).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace orvik::mcp {

// A value the user supplies for a server, sent to it in `header`.
struct McpUserVariable {
    std::string name;
    std::string header;
};

constexpr auto record_table(records::Of<McpUserVariable>) {
    return records::table("struct McpUserVariable", records::field("name", &McpUserVariable::name),
                          records::field("header", &McpUserVariable::header));
}

// A tool a server listed.
struct McpListedTool {
    std::string name;
    std::string description;  // missing: ""
};

constexpr auto record_table(records::Of<McpListedTool>) {
    using enum records::Need;
    return records::table("struct McpListedTool", records::field("name", &McpListedTool::name),
                          records::field("description", &McpListedTool::description, Optional));
}

// One MCP server as the box offers it to the user.
struct McpServerView {
    std::string id;
    std::string name;
    std::string description;
    std::string url;
    std::string transport;
    std::string auth_mode = "person";
    bool has_extra_headers = false;
    bool has_auth_token = false;
    bool has_my_token = false;
    std::vector<McpUserVariable> user_variables;
    bool enabled_for_me = true;
    std::string effective_credential;
    bool enabled = false;
    std::optional<std::string> last_connected_at;
    std::optional<std::string> last_error;
    std::vector<McpListedTool> tools;
    std::string created_at;
    std::string updated_at;
};

constexpr auto record_table(records::Of<McpServerView>) {
    using enum records::Need;
    using T = McpServerView;
    return records::table(
        "struct McpServerView", records::field("id", &T::id), records::field("name", &T::name),
        records::field("description", &T::description), records::field("url", &T::url),
        records::field("transport", &T::transport), records::field("auth_mode", &T::auth_mode, Optional),
        records::field("has_extra_headers", &T::has_extra_headers, Optional),
        records::field("has_auth_token", &T::has_auth_token), records::field("has_my_token", &T::has_my_token, Optional),
        records::field("user_variables", &T::user_variables, Optional),
        records::field("enabled_for_me", &T::enabled_for_me, Optional),
        records::field("effective_credential", &T::effective_credential, Optional),
        records::field("enabled", &T::enabled), records::field("last_connected_at", &T::last_connected_at, Nullable),
        records::field("last_error", &T::last_error, Nullable), records::field("tools", &T::tools, Optional),
        records::field("created_at", &T::created_at), records::field("updated_at", &T::updated_at));
}

// The server list: a bare object, also the answer to the page.
struct McpServerListView {
    std::vector<McpServerView> data;
    bool outbound_enabled = false;
};

constexpr auto record_table(records::Of<McpServerListView>) {
    return records::table("struct McpServerListView", records::field("data", &McpServerListView::data),
                          records::field("outbound_enabled", &McpServerListView::outbound_enabled));
}

// The outcome of a live test of one server. ok false with an error is an answer, not a failure.
struct McpTestResult {
    bool ok = false;
    std::int64_t tools = 0;
    std::vector<McpListedTool> tool_list;
    std::optional<std::string> error;
    std::optional<std::string> credential;
};

constexpr auto record_table(records::Of<McpTestResult>) {
    using enum records::Need;
    using T = McpTestResult;
    return records::table("struct McpTestResult", records::field("ok", &T::ok), records::field("tools", &T::tools),
                          records::field("tool_list", &T::tool_list, Optional),
                          records::field("error", &T::error, Nullable),
                          records::field("credential", &T::credential, Nullable));
}

// One access request to the box's administrator.
struct McpServerRequestView {
    std::string id;
    std::string name;
    std::string url;
    std::string host;
    std::string status;
    bool personal_token_intended = false;
    std::string requester_user_id;
    std::optional<std::string> requester_email;
    std::optional<std::string> requester_name;
    std::optional<std::string> server_id;
    std::string created_at;
    std::optional<std::string> resolved_at;
};

constexpr auto record_table(records::Of<McpServerRequestView>) {
    using enum records::Need;
    using T = McpServerRequestView;
    return records::table(
        "struct McpServerRequestView", records::field("id", &T::id), records::field("name", &T::name),
        records::field("url", &T::url), records::field("host", &T::host), records::field("status", &T::status),
        records::field("personal_token_intended", &T::personal_token_intended),
        records::field("requester_user_id", &T::requester_user_id),
        records::field("requester_email", &T::requester_email, Nullable),
        records::field("requester_name", &T::requester_name, Nullable),
        records::field("server_id", &T::server_id, Nullable), records::field("created_at", &T::created_at),
        records::field("resolved_at", &T::resolved_at, Nullable));
}

// The box's own inbound MCP endpoint, as it describes itself (a bare object).
struct McpInboundInfo {
    std::string protocol;
    std::string protocol_version;
    std::string transport;
    bool streaming = false;
    std::vector<std::string> methods;
};

constexpr auto record_table(records::Of<McpInboundInfo>) {
    using T = McpInboundInfo;
    return records::table("struct McpInboundInfo", records::field("protocol", &T::protocol),
                          records::field("protocol_version", &T::protocol_version),
                          records::field("transport", &T::transport), records::field("streaming", &T::streaming),
                          records::field("methods", &T::methods));
}

}  // namespace orvik::mcp

#include "auth/client.hpp"

#include "core/env.hpp"

namespace orvik::auth {

Result<http::ClientConfig> auth_http_client() { return http::ClientConfig{}; }

std::string auth_url(std::string_view path) {
    std::string base = env::get("ORVIK_BOX_URL").value_or("http://127.0.0.1:3000");
    base += path;
    return base;
}

Sent auth_send(const http::ClientConfig& client, const http::Request& request,
               const std::function<bool(long)>& want_body) {
    Sent out;
    bool head_seen = false;
    bool reading = false;
    long status = 0;
    std::string body;
    auto on_head = [&](long s, const std::vector<http::Header>&) {
        head_seen = true;
        status = s;
        reading = want_body(s);
        return reading;
    };
    auto on_data = [&](std::string_view chunk) {
        body.append(chunk);
        return true;
    };
    auto result = http::send_streaming(client, request, on_head, on_data);
    if (!head_seen) {
        out.transport_error = result ? std::string("no reply") : result.error().message;
        return out;
    }
    Exchange ex;
    ex.status = status;
    if (reading && result) ex.body = std::move(body);
    out.reply = std::move(ex);
    return out;
}

http::Request json_post(std::string url, const Json& body) {
    http::Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = dump_compact(body);
    return r;
}

}  // namespace orvik::auth

namespace orvik::auth {

Result<http::ClientConfig> standard_box_client() { return http::ClientConfig{}; }
std::string box_url(std::string_view path) { return auth_url(path); }
CommandError network_error_forget(std::string message) { return CommandError{"network_error", std::move(message)}; }
CommandError status_error(long status, const std::string& body) {
    std::string code = status == 400 ? "bad_request" : status == 401 ? "unauthorized"
                     : status == 403 ? "forbidden" : status == 404 ? "not_found" : "upstream_error";
    return CommandError{code, body.empty() ? "HTTP " + std::to_string(status) : body};
}

}  // namespace orvik::auth

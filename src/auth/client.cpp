/*
 * Builds the client, the address and the JSON request of a sign-in exchange, sends it, and sorts
 * the result into three cases: no reply, a reply known by its status alone, and a reply whose body
 * was read in full. A caller gets a client, makes a request, and hands both to auth_send with a
 * predicate that picks the statuses whose body matters.
 */
#include "auth/client.hpp"

#include "core/text.hpp"

#include "box_store/store.hpp"
#include "box_transport/client.hpp"

namespace orvik::auth {

Result<http::ClientConfig> auth_http_client() {
    auto client = box::build_box_client();
    if (!client) return std::unexpected(box::network_error_from("TLS client error: " + client.error()));
    return client->config;
}

std::string auth_url(std::string_view path) {
    std::string url = box::box_base_url();
    url += path;
    return url;
}

Sent auth_send(const http::ClientConfig& client, const http::Request& request,
               const std::function<bool(long)>& want_body) {
    Sent out;
    bool reading = false;
    // Called by http::send with the status, before the body is taken. The answer is kept in
    // `reading`, because a body stopped at 0 bytes would otherwise look like one that was read and
    // empty: a 404 under a 200-only predicate gives nullopt, not "".
    auto keep = [&](long status) -> std::optional<std::size_t> {
        reading = want_body(status);
        if (reading) return std::nullopt;  // whole, within the client's body deadline and size limit
        return 0;
    };
    auto result = http::send(client, request, keep);
    if (!result) {
        out.transport_error = result.error().message;
        return out;
    }
    Exchange ex;
    ex.status = result->status;
    // A body that broke off is dropped, so a caller that finds one can rely on its being whole.
    if (reading && !result->body_error) ex.body = std::move(result->body);
    if (result->body_error) ex.body_error = std::move(*result->body_error);
    out.reply = std::move(ex);
    return out;
}

std::string body_text(const std::optional<std::string>& body) {
    return body ? text::utf8_lossy_bounded(*body) : std::string();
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

Result<http::ClientConfig> standard_box_client() {
    auto client = TRY(box::box_client());
    return client.config;
}
std::string box_url(std::string_view path) { return auth_url(path); }
CommandError network_error_forget(std::string message) { return box::network_error_forget_host(std::move(message)); }
CommandError status_error(long status, const std::string& body) {
    return box::http_status_error(static_cast<std::uint16_t>(status), body);
}

}  // namespace orvik::auth

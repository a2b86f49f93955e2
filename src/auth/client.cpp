#include "auth/client.hpp"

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

std::string body_text(const std::optional<std::string>& body) { return body ? utf8_text(*body) : std::string(); }

std::string utf8_text(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out.push_back(in[i++]);
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        std::size_t j = i + 1, k = 0;
        for (; k < need && j < in.size(); ++k, ++j) {
            auto b = static_cast<unsigned char>(in[j]);
            if (k == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
        }
        if (need > 0 && k == need)
            out.append(in.substr(i, j - i));
        else
            out += "\xEF\xBF\xBD";
        i = j;
    }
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

Result<http::ClientConfig> standard_box_client() {
    auto client = box::box_client();
    if (!client) return std::unexpected(client.error());
    return client->config;
}
std::string box_url(std::string_view path) { return auth_url(path); }
CommandError network_error_forget(std::string message) { return box::network_error_forget_host(std::move(message)); }
CommandError status_error(long status, const std::string& body) {
    return box::http_status_error(static_cast<std::uint16_t>(status), body);
}

}  // namespace orvik::auth

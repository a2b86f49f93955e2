#include "box_transport/client.hpp"

#include "core/url.hpp"

namespace orvik::box {
namespace {

// The body as text: ill-formed UTF-8 becomes U+FFFD, one for each maximal invalid run.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < in.size()) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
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
        std::size_t j = i + 1;
        if (need > 0) {
            for (std::size_t k = 0; k < need && j < in.size(); ++k, ++j) {
                unsigned char b = byte(j);
                if (k == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
            }
            if (j - i == need + 1) {
                out.append(in.substr(i, need + 1));
                i = j;
                continue;
            }
        }
        out += "\xEF\xBF\xBD";
        i = j;
    }
    return out;
}

}  // namespace

std::expected<BoxClient, std::string> build_box_client() {
    BoxClient c = plain_client();
    auto rec = load_box_record();
    if (rec && rec->scheme == "https" && rec->pinned_cert_sha256) c.config.pinned_sha256 = *rec->pinned_cert_sha256;
    return c;
}

Result<BoxClient> box_client() {
    auto c = build_box_client();
    if (!c) return std::unexpected(network_error_forget_host("TLS client error: " + c.error()));
    return *c;
}

BoxClient plain_client(std::chrono::milliseconds timeout) {
    BoxClient c;
    c.config.connect_timeout = timeout;
    c.config.head_timeout = timeout;
    c.config.idle_timeout = timeout;
    return c;
}

void bearer_header(http::Request& request, std::string_view token) {
    request.headers.push_back(http::Header{"Authorization", "Bearer " + std::string(token)});
}

CommandError http_status_error(std::uint16_t status, std::string_view body) {
    std::string code;
    switch (status) {
        case 400: code = "bad_request"; break;
        case 401: code = "unauthorized"; break;
        case 403: code = "forbidden"; break;
        case 404: code = "not_found"; break;
        default: code = "upstream_error"; break;
    }
    std::string message = body.empty() ? "HTTP " + std::to_string(status) : utf8_lossy(body);
    return CommandError{std::move(code), std::move(message)};
}

CommandError network_error_from(std::string message) { return CommandError{"network_error", std::move(message)}; }

CommandError network_error_forget_host(std::string message) {
    forget_resolved_host();
    return CommandError{"network_error", std::move(message)};
}

CommandError bad_request_error(std::string message) { return CommandError{"bad_request", std::move(message)}; }

CommandError upstream_error_from(std::string message) { return CommandError{"upstream_error", std::move(message)}; }

std::expected<Json, std::string> read_data_envelope(std::string_view body) {
    auto v = parse_strict(body);
    if (!v) return std::unexpected(v.error());
    if (v->is_object()) {
        auto it = v->find("data");
        if (it == v->end()) return std::unexpected(std::string("missing field `data`"));
        return *it;
    }
    if (v->is_array()) {
        if (v->size() != 1)
            return std::unexpected("invalid length " + std::to_string(v->size()) + ", expected struct Wrap with 1 element");
        return (*v)[0];
    }
    return std::unexpected("invalid type: " + describe_unexpected(*v) + ", expected struct Wrap");
}

Result<http::Response> send_box_request(const BoxClient& client, const http::Request& request) {
    auto reply = client.send(request);
    if (!reply) return std::unexpected(network_error_forget_host("Request failed: " + reply.error().message));
    if (reply->status < 200 || reply->status > 299)
        return std::unexpected(http_status_error(static_cast<std::uint16_t>(reply->status), reply->body));
    return std::move(*reply);
}

Result<Json> read_json_reply(const http::Response& reply) {
    auto v = parse_strict(reply.body);
    if (!v) return std::unexpected(upstream_error_from("Failed to parse response: " + v.error()));
    return std::move(*v);
}

Result<Json> read_wrapped_reply(const http::Response& reply) {
    auto v = read_data_envelope(reply.body);
    if (!v) return std::unexpected(upstream_error_from("Failed to parse response: " + v.error()));
    return std::move(*v);
}

std::optional<std::string> host_url(std::string_view scheme, std::string_view host, std::uint16_t port,
                                    std::string_view path) {
    if (!url_host_ok(host)) return std::nullopt;
    return std::string(scheme) + "://" + url::host_for_url(host) + ":" + std::to_string(port) + std::string(path);
}

}  // namespace orvik::box

/*
 * Builds the HTTP client for a box and turns the outcome of a request into a reply or a
 * CommandError with a fixed code. The stored box record decides which TLS check the client gets,
 * then send_box_request sorts the result: no reply, an upload that ended on this side, a status
 * outside 200-299, or a success. A success can still carry a body that failed to arrive, so its
 * JSON must be taken through read_json_reply or read_wrapped_reply, which look at that first. The
 * shared state is the address cache, which is emptied when no reply came and kept once the box has
 * answered.
 */
#include "box_transport/client.hpp"

#include <cstdlib>
#include <optional>

#include "core/env.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace orvik::box {

std::expected<BoxClient, std::string> build_box_client() {
    BoxClient c = plain_client();
    auto rec = load_box_record();
    // Setting the pin makes the transfer install the pinned verifier and turn the host name check
    // off. A fingerprint stored with any other scheme is ignored.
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
    // The head limit runs from the start of the transfer, so it also covers connecting. The body
    // and total limits keep the config's own defaults.
    c.config.connect_timeout = timeout;
    c.config.head_timeout = timeout;
    c.config.idle_timeout = timeout;
#ifdef ORVIK_TEST_BUILD
    // Test builds: the limits of a body read at once set by the test, longer (so that a test can
    // tell a body the command waits for from one it never reads without racing them) or shorter
    // (so that a slow link is played in a few seconds): the deadline before a byte is read and
    // the longest silence.
    auto ms_of = [](const char* name) -> std::optional<std::chrono::milliseconds> {
        auto v = env::get(name);
        if (!v || v->empty()) return std::nullopt;
        return std::chrono::milliseconds(std::strtoll(v->c_str(), nullptr, 10));
    };
    if (auto ms = ms_of("ORVIK_TEST_BODY_TIMEOUT_MS")) c.config.body_timeout = *ms;
    if (auto ms = ms_of("ORVIK_TEST_BODY_SILENCE_MS")) c.config.idle_timeout = *ms;
#endif
    return c;
}

std::chrono::milliseconds arriving_file_silence() {
#ifdef ORVIK_TEST_BUILD
    if (auto v = env::get("ORVIK_TEST_BYTES_SILENCE_MS"); v && !v->empty())
        return std::chrono::milliseconds(std::strtoll(v->c_str(), nullptr, 10));
#endif
    return std::chrono::seconds(30);
}

void bearer_header(http::Request& request, std::string_view token) {
    // Appends without looking for an earlier Authorization header, so call it once per request. A
    // token with a control character makes the send fail before anything goes out.
    request.headers.push_back(http::Header{"Authorization", "Bearer " + std::string(token)});
}

namespace {

std::string status_code_name(std::uint16_t status) {
    switch (status) {
        case 400: return "bad_request";
        case 401: return "unauthorized";
        case 403: return "forbidden";
        case 404: return "not_found";
        default: return "upstream_error";
    }
}

}  // namespace

bool is_markup(std::string_view body) {
    std::size_t i = body.find_first_not_of(" \t\r\n");
    // A body of nothing but white space gives npos, which must be ruled out before indexing.
    return i != std::string_view::npos && body[i] == '<';
}

CommandError http_status_error(std::uint16_t status, std::string_view body) {
    // A 502 with the body "<html>…" becomes upstream_error with "HTTP 502"; a 400 with the body
    // "bad name" becomes bad_request with "bad name".
    std::string message = body.empty() || is_markup(body) ? "HTTP " + std::to_string(status) : text::utf8_lossy_bounded(body);
    return CommandError{status_code_name(status), std::move(message)};
}

namespace {

// The refusals of the box's account service that a reply which may carry a secret (a new API
// key, a two-factor seed, recovery codes) is allowed to name: only a code of this list leaves
// such a reply, never anything else the body holds.
constexpr std::string_view kKnownRefusals[] = {
    "invalid_code",          "no_pending_enrollment", "totp_already_enabled", "too_many_attempts",
    "rate_limited",          "invalid_name",          "name_too_short",       "name_too_long",
    "api_key_limit_reached", "invalid_expires_at",    "expires_at_in_past",   "expires_at_too_far",
};

std::optional<std::string> known_code(const Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    for (auto code : kKnownRefusals)
        if (text == code) return std::string(code);
    return std::nullopt;
}

// The result points into `object`, so it is valid only while that value lives and is unchanged.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The known refusal a JSON error body names: {"error":{"code":…}}, {"detail":{"code":…}},
// {"code":…}, {"error_code":…} or {"error":"…"}.
std::optional<std::string> known_refusal(std::string_view body) {
    auto parsed = parse_strict(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& v = *parsed;
    // Nested codes win over top-level ones, and an unknown code does not end the search.
    // {"error":"invalid_code"} finds nothing here, since a string has no members, and is matched
    // by the last key of the loop below.
    for (const char* outer : {"error", "detail"})
        if (const Json* inner = member(v, outer); inner != nullptr)
            if (auto code = known_code(member(*inner, "code"))) return code;
    for (const char* key : {"code", "error_code", "error"})
        if (auto code = known_code(member(v, key))) return code;
    return std::nullopt;
}

}  // namespace

CommandError http_status_error_unquoted(std::uint16_t status, std::string_view body, bool cut) {
    // A known code beats the 429 fallback: 429 naming too_many_attempts keeps that code, while 429
    // with a cut or unreadable body gives rate_limited.
    std::optional<std::string> code = cut ? std::nullopt : known_refusal(body);
    if (!code && status == 429) code = "rate_limited";
    return CommandError{code ? *code : status_code_name(status), "HTTP " + std::to_string(status)};
}

CommandError network_error_from(std::string message) { return CommandError{"network_error", std::move(message)}; }

CommandError network_error_forget_host(std::string message) {
    forget_resolved_host();
    return CommandError{"network_error", std::move(message)};
}

CommandError bad_request_error(std::string message) { return CommandError{"bad_request", std::move(message)}; }

CommandError upstream_error_from(std::string message) { return CommandError{"upstream_error", std::move(message)}; }

CommandError upload_interrupted(std::string message) { return CommandError{"upload_interrupted", std::move(message)}; }

std::expected<Json, std::string> read_data_envelope(std::string_view body) {
    auto v = TRY(parse_strict(body));
    if (v.is_object()) {
        auto it = v.find("data");
        if (it == v.end()) return std::unexpected(std::string("missing field `data`"));
        // The value is passed on whatever its type, null included; callers must check its shape.
        return std::move(*it);
    }
    if (v.is_array()) {
        // [x] yields x, while [] fails with "invalid length 0, …".
        if (v.size() != 1)
            return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct Wrap with 1 element");
        return std::move(v[0]);
    }
    return std::unexpected("invalid type: " + describe_unexpected(v) + ", expected struct Wrap");
}

namespace {

bool is_success(long status) { return status >= 200 && status <= 299; }

CommandError parse_failure(std::string_view why) {
    return upstream_error_from("Failed to parse response: " + text::utf8_lossy_bounded(why));
}

}  // namespace

Result<http::Response> send_box_request(const BoxClient& client, const http::Request& request, ErrorBody error_body,
                                        bool success_body) {
    // An error body is only quoted: a little more than the quote is read, never the rest.
    auto keep = [success_body](long status) -> std::optional<std::size_t> {
        // nullopt reads the whole body up to the client's max_body; 0 stops the transfer at the
        // head, which still counts as a reply.
        if (is_success(status)) return success_body ? std::nullopt : std::optional<std::size_t>(0);
        // The extra bytes leave an overlong body longer than the quote limit even after the cut.
        // In Described mode, a JSON error above this size is marked cut and so names no refusal.
        return text::kMaxQuotedText + 4;
    };
    auto reply = client.send(request, keep);
    // Must come before the general case, which would empty the address cache for a failure that
    // was not the box's.
    if (!reply && reply.error().source_failed) return std::unexpected(upload_interrupted(std::move(reply.error().message)));
    if (!reply) return std::unexpected(network_error_forget_host("Request failed: " + reply.error().message));
    // Redirects are not followed, so a 302 ends here too, as upstream_error.
    if (!is_success(reply->status)) {
        std::string_view body = reply->body_error ? std::string_view() : std::string_view(reply->body);
        // The status line parser accepts exactly three digits, so the value is at most 999 and
        // fits.
        auto status = static_cast<std::uint16_t>(reply->status);
        if (error_body == ErrorBody::Described) return std::unexpected(http_status_error_unquoted(status, body, reply->body_cut));
        return std::unexpected(http_status_error(status, body));
    }
    return std::move(*reply);
}

Result<Json> read_json_reply(const http::Response& reply) {
    // Checked before parsing because send() has already emptied such a body; parsing it would hide
    // the real reason. A reply fetched with `success_body` false has an empty body and no such
    // error, so it fails in the parser.
    if (reply.body_error) return std::unexpected(parse_failure(*reply.body_error));
    return TRY(map_error(parse_strict(reply.body), parse_failure));
}

Result<Json> read_wrapped_reply(const http::Response& reply) {
    if (reply.body_error) return std::unexpected(parse_failure(*reply.body_error));
    // Bad JSON and a missing or misshapen envelope end in the same error, told apart only by the
    // reason in its text.
    return TRY(map_error(read_data_envelope(reply.body), parse_failure));
}

std::optional<std::string> host_url(std::string_view scheme, std::string_view host, std::uint16_t port,
                                    std::string_view path) {
    if (!url_host_ok(host)) return std::nullopt;
    return std::string(scheme) + "://" + url::host_for_url(host) + ":" + std::to_string(port) + std::string(path);
}

}  // namespace orvik::box

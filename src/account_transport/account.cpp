/*
 * Sends the signed-in account requests and gives each result back as JSON for the page. Plain
 * reads go through get, which hands a record type and a path to box::fetch_data. Replies that hold
 * a key or a two-factor secret go through box::signed_exchange and then read_secret_reply, which
 * keeps the reply's texts out of its error messages. TRY hands an error straight back to the
 * caller, so a step runs only when the one before it succeeded. Nothing is kept here between
 * calls.
 */
#include "account_transport/account.hpp"

#include "account_transport/records.hpp"
#include "box_transport/typed_reply.hpp"
#include "core/text.hpp"
#include "core/try.hpp"

namespace orvik::account {
namespace {

CommandError parse_failure(std::string_view why) {
    return box::upstream_error_from("Failed to parse response: " + text::utf8_lossy_bounded(why));
}

// Every string replaced, at every depth: what is left says only where a fault is.
Json masked(const Json& v) {
    // The mark is itself a string, so a field that expects a text accepts the masked value as it
    // accepted the real one.
    if (v.is_string()) return Json("…");
    if (v.is_array()) {
        Json out = Json::array();
        for (const auto& e : v) out.push_back(masked(e));
        return out;
    }
    if (v.is_object()) {
        Json out = Json::object();
        // Keys stay as they are because records are read by field name: {"id": "k1"} becomes
        // {"id": "…"} and is still found under "id".
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = masked(it.value());
        return out;
    }
    // Numbers, booleans and null pass unchanged, so a null where none is allowed fails again in
    // the masked copy.
    return v;
}

// The 2xx body read as record R, where the reply holds a secret (a whole key, a TOTP seed,
// recovery codes): no error text quotes what the reply holds.
template <typename R>
Result<R> read_secret_reply(const http::Response& reply) {
    // A fault in receiving the body comes first; the body is then not parsed at all.
    if (reply.body_error) return std::unexpected(parse_failure(*reply.body_error));
    auto parsed = parse_strict(reply.body);
    // The parser's text quotes the bytes around the fault.
    if (!parsed) return std::unexpected(parse_failure("the reply is not valid JSON"));
    auto record = records::read<R>(*parsed);
    if (record) return std::move(*record);
    // Reading never looks into a text, so the masked reply fails the same way, quoting no text.
    auto again = records::read<R>(masked(*parsed));
    // The second reading is done for its error text alone. Should it succeed where the first one
    // failed, there is no such text, and a fixed one is used.
    return std::unexpected(parse_failure(again ? std::string("the reply is not readable") : again.error()));
}

// With days = 7, "/v1/me/usage" becomes "/v1/me/usage?days=7"; a given 0 is still sent, as
// "?days=0". The path must not have a query yet, since "?" is added without looking.
std::string with_days(std::string path, std::optional<std::uint32_t> days) {
    if (days) path += "?days=" + std::to_string(*days);
    return path;
}

// R is named by the caller and picks the record table for the reply. Only the path is set, so the
// method and the rest stay at BoxCall's defaults.
template <typename R>
Result<Json> get(const box::AccessTokens& tokens, std::string path) {
    return box::fetch_data<R>(tokens, box::BoxCall{.path = std::move(path)});
}

}  // namespace

Result<Json> get_me(const box::AccessTokens& tokens) { return get<MeView>(tokens, "/v1/me"); }

Result<Json> get_usage(const box::AccessTokens& tokens, std::optional<std::uint32_t> days) {
    return get<UsageView>(tokens, with_days("/v1/me/usage", days));
}

Result<Json> get_leaderboard(const box::AccessTokens& tokens, std::optional<std::uint32_t> days) {
    return get<LeaderboardView>(tokens, with_days("/v1/me/leaderboard", days));
}

Result<Json> list_api_keys(const box::AccessTokens& tokens) {
    return get<std::vector<ApiKeyView>>(tokens, "/v1/me/api-keys");
}

Json create_key_body(const std::string& name, const std::optional<std::string>& expires_at) {
    Json body = Json::object();
    if (expires_at) body["expires_at"] = *expires_at;
    body["name"] = name;
    return body;
}

Result<Json> create_api_key(const box::AccessTokens& tokens, const std::string& name,
                            const std::optional<std::string>& expires_at) {
    box::BoxCall call{
        .method = "POST", .path = "/v1/me/api-keys", .json = create_key_body(name, expires_at), .secret_reply = true};
    http::Response reply = TRY(box::signed_exchange(tokens, call));
    // The wrapper is taken off here: the page gets the inner record, with the whole key in it.
    return records::write(TRY(read_secret_reply<box::Wrapper<CreatedApiKeyView>>(reply)).data);
}

Result<Json> revoke_api_key(const box::AccessTokens& tokens, const std::string& key_id) {
    // An id that path_segment refuses ends the call here, before any request is sent.
    std::string path = "/v1/me/api-keys/" + TRY(box::path_segment(key_id));
    TRY(box::signed_exchange(tokens, box::BoxCall{.method = "DELETE", .path = std::move(path), .success_body = false}));
    return Json(nullptr);
}

Result<Json> totp_enroll(const box::AccessTokens& tokens) {
    http::Response reply = TRY(
        box::signed_exchange(tokens, box::BoxCall{.method = "POST", .path = "/v1/me/totp/enroll", .secret_reply = true}));
    return records::write(TRY(read_secret_reply<TotpEnrollment>(reply)));
}

Result<Json> totp_confirm(const box::AccessTokens& tokens, const std::string& code) {
    // The code stays a text all the way, so the leading zero of a code such as "012345" is not
    // lost.
    box::BoxCall call{.method = "POST", .path = "/v1/me/totp/confirm", .json = Json{{"code", code}}, .secret_reply = true};
    http::Response reply = TRY(box::signed_exchange(tokens, call));
    return records::write(TRY(read_secret_reply<TotpConfirmResult>(reply)));
}

}  // namespace orvik::account

/*
 * Runs a sign-in that is completed in a separate window. directory_start posts the email, receives
 * a page address and a ticket, opens the page and returns the ticket; directory_poll then asks for
 * the result with that ticket and answers either pending or the login outcome. Each exchange holds
 * the AuthState lock only for its own duration, so other sign-in commands can run between two
 * polls.
 */
#include "auth/directory.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>

#include "auth/client.hpp"
#include "box_store/store.hpp"
#include "core/url.hpp"

namespace orvik::auth {
namespace {

bool only_200(long status) { return status == 200; }

CommandError could_not_open() { return auth_network_error(kCouldNotOpen); }

}  // namespace

std::vector<platform::WebWindowSpec::PinnedHost> sign_in_pinned_hosts() {
    std::vector<platform::WebWindowSpec::PinnedHost> out;
    auto record = box::load_box_record();
    // Without a record, HTTPS or a stored fingerprint there is nothing to pin, and the list stays
    // empty.
    if (!record || record->scheme != "https" || !record->pinned_cert_sha256) return out;
    std::vector<std::string> names;
    for (const auto& name : box::box_host_names(*record)) box::push_unique_host(names, name);
    for (const auto& name : box::candidate_hosts(*record)) box::push_unique_host(names, name);
    // Every name gets the same port and fingerprint, because all of them are ways to reach the one
    // box.
    for (const auto& name : names) out.push_back({name, record->port, *record->pinned_cert_sha256});
    return out;
}

bool is_http_address(std::string_view address) {
    // The deleter frees the handle on each of the return paths below.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) return false;
    std::string text(address);
    // No default scheme: a relative address is refused.
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
    // Both start as null because the chain below stops at the first failure: without a scheme the
    // host is never asked for, and curl_free accepts null.
    char* scheme = nullptr;
    char* host = nullptr;
    bool ok = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && scheme && host && *host &&
              (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
    curl_free(scheme);
    curl_free(host);
    return ok;
}

// Searches the whole address as text instead of parsing the query. An address ending in
// "?x=1&app_return=1" gives false, and so does one with "app_return=10", which contains the
// marker.
bool sign_in_navigation_check(std::string_view address) {
    constexpr std::array<std::string_view, 3> kMarkers = {"app_return=1", "directory_error=1", "no_console=1"};
    for (std::string_view marker : kMarkers)
        if (address.find(marker) != std::string_view::npos) return false;
    return true;
}

Result<void> open_sign_in_window(platform::Services& platform, const std::string& url) {
    // The address comes from a reply, so it is checked before any window is made; a relative path
    // or another scheme ends in the same error as a window that fails to open.
    if (!is_http_address(url)) return std::unexpected(could_not_open());
    platform::WebWindowSpec spec;
    spec.label = kSignInWindowLabel;
    spec.url = url;
    spec.title = kSignInWindowTitle;
    spec.width = 480;
    spec.height = 720;
    spec.min_width = 420;
    spec.min_height = 640;
    spec.parent_label = "main";
    spec.navigation_check = [](const std::string& address) { return sign_in_navigation_check(address); };
    // Worked out anew for each window, so it follows the box record as it is at that moment.
    spec.pinned = sign_in_pinned_hosts();
    if (!platform.open_web_window(std::move(spec))) return std::unexpected(could_not_open());
    return {};
}

Result<directory::Body> directory_start_job(AuthState& state, const std::string& email) {
    // Held until the function returns, so the whole exchange runs under it. This is a function
    // apart from directory_start so that the lock is gone before the window is opened.
    auto guard = lock_auth_state(state);
    if (state.data(guard).mock) return std::unexpected(not_implemented_error());
    auto client = TRY(auth_http_client());
    Json body = Json::object();
    body["client"] = "app";
    body["email"] = email;
    Sent sent = auth_send(client, json_post(auth_url("/v1/auth/oidc/start"), body), only_200);
    if (!sent.reply) return std::unexpected(auth_network_error(kConnectFailed));
    if (sent.reply->status != 200) return std::unexpected(auth_network_error("Could not start Microsoft sign-in."));
    // A 200 body was asked for, so a missing one means that reading it failed; it is reported like
    // a malformed one.
    if (!sent.reply->body) return std::unexpected(auth_network_error(kInvalidFormat));
    auto parsed = records::parse<directory::Body>(*sent.reply->body);
    if (!parsed) return std::unexpected(auth_network_error(kInvalidFormat));
    return std::move(*parsed);
}

Result<Json> directory_start(AuthState& state, platform::Services& platform, const std::string& email) {
    directory::Body body = TRY(directory_start_job(state, email));
    // When the window cannot be opened the ticket is dropped with the error, and the page has
    // nothing to poll with.
    TRY(open_sign_in_window(platform, body.url));
    return records::write(directory::Ticket{std::move(body.ticket)});
}

Result<Json> directory_poll(AuthState& state, const std::string& ticket) {
    auto guard = lock_auth_state(state);
    AuthData& data = state.data(guard);
    // In mock mode a poll stays pending; directory_start refuses that mode, so no ticket comes
    // from there.
    if (data.mock) return records::write(directory::Pending{});
    auto client = TRY(auth_http_client());
    http::Request request;
    request.method = "GET";
    // The ticket is encoded because it is opaque: a raw "&" in it would end the parameter early.
    request.url = auth_url("/v1/auth/oidc/result?ticket=" + url::form_value(ticket));
    Sent sent = auth_send(client, request, only_200);
    if (!sent.reply) return std::unexpected(auth_network_error(kConnectFailed));
    if (sent.reply->status != 200) return std::unexpected(auth_network_error("Could not finish Microsoft sign-in."));
    if (!sent.reply->body) return std::unexpected(auth_network_error(kInvalidFormat));
    auto reply = parse_strict(*sent.reply->body);
    if (!reply) return std::unexpected(auth_network_error(kInvalidFormat));
    // Only a boolean true counts as pending. With "pending" false, missing or a text, or a reply
    // that is not an object, the body goes on to be read as an outcome.
    if (reply->is_object()) {
        auto it = reply->find("pending");
        if (it != reply->end() && it->is_boolean() && it->get<bool>()) return records::write(directory::Pending{});
    }
    // Given the AuthData along with the unparsed text, so the guard must still be held here.
    LoginOutcome outcome = TRY(outcome_from_raw_verify(data, *sent.reply->body));
    return write_login_outcome(outcome);
}

}  // namespace orvik::auth

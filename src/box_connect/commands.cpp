/*
 * Runs the box commands: pairing with a box, reconnecting to a stored one, listing and probing the
 * recents, and asking for the version. A command reads its arguments first and returns a Body that
 * does the work, so a bad argument is rejected before there is a Body to run. Pairing and
 * reconnecting contact the box before they call save_current_box, so a failed check stores
 * nothing. A box with a pinned fingerprint is checked by its certificate, another by the status of
 * GET /v1/models.
 */
#include "box_connect/commands.hpp"

#include <chrono>

#include "box_tls/cert.hpp"
#include "box_transport/client.hpp"
#include "core/clock.hpp"
#include "core/probe.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "lib/dispatch.hpp"

namespace orvik::box {
namespace {

// Kept 200 ms below kRecentProbeWait, so that a client giving up at its own limit can still report
// before the common deadline.
constexpr std::chrono::milliseconds kRecentProbeClient{1800};
constexpr std::chrono::milliseconds kRecentProbeWait{2000};
constexpr const char* kInvalidHost = "invalid host name";
constexpr const char* kCertChanged =
    "Certificate changed since you last connected. Enter the address again to re-trust this box.";
constexpr const char* kFingerprintMismatch =
    "Certificate fingerprint mismatch. The provided hash does not match the server's certificate.";

// Texts from the page that end up in "box.json": a DNS name is at most 253 bytes; a display
// name has room for any real one.
constexpr std::size_t kMaxPublicHost = 253;
constexpr std::size_t kMaxBoxName = 256;

// C0 controls, DEL and the C1 controls (U+0080-U+009F, "\xC2\x80"-"\xC2\x9F" in UTF-8).
bool has_control_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
    }
    return false;
}

// publicHost and name are stored as given: no control characters, bounded lengths.
Result<void> check_stored_texts(const std::optional<std::string>& public_host, const std::optional<std::string>& name) {
    if (public_host) {
        if (has_control_character(*public_host))
            return std::unexpected(bad_request_error("The public host name contains a control character."));
        // The length is taken after trimming, but the test above sees the untrimmed text, so a
        // trailing newline is refused rather than ignored.
        if (text::trim_unicode(*public_host).size() > kMaxPublicHost)
            return std::unexpected(bad_request_error("The public host name is longer than 253 bytes."));
    }
    if (name) {
        if (has_control_character(*name))
            return std::unexpected(bad_request_error("The box name contains a control character."));
        if (name->size() > kMaxBoxName) return std::unexpected(bad_request_error("The box name is longer than 256 bytes."));
    }
    return {};
}

// GET {url}: the status of the reply head; the body is never read.
std::expected<long, std::string> head_status(const BoxClient& client, const std::string& url) {
    http::Request req;
    req.method = "GET";
    req.url = url;
    long status = 0;
    auto r = http::send_streaming(
        client.config, req,
        [&](long st, const std::vector<http::Header>&) {
            status = st;
            return false;
        },
        [](std::string_view) { return false; });
    if (!r) return std::unexpected(r.error().message);
    return status;
}

// An error means that the URL could not be built or the exchange failed. A status such as 500
// comes back as a value, and the caller applies accepted_status to it.
std::expected<long, std::string> check_models(const BoxClient& client, std::string_view scheme,
                                              std::string_view host, std::uint16_t port) {
    auto url = host_url(scheme, host, port, "/v1/models");
    if (!url) return std::unexpected(std::string(kInvalidHost));
    return head_status(client, *url);
}

// The arguments box_manual_add and box_enrol share, read in the commands' order:
// host, port, [expectedSha256], publicHost, name.
struct PairingArgs {
    std::string host;
    std::optional<std::uint16_t> port;
    // Stays empty unless read_pairing_args is told to read a fingerprint, which only box_enrol
    // asks for.
    std::string expected;
    std::optional<std::string> public_host;
    std::optional<std::string> name;
};

// Each TRY returns at once, so with several bad arguments the first in this order is the one
// reported.
ArgResult<PairingArgs> read_pairing_args(const Args& a, bool with_fingerprint) {
    PairingArgs p;
    p.host = TRY(a.text("host"));
    p.port = TRY(a.opt_port("port"));
    if (with_fingerprint) {
        p.expected = TRY(a.text("expectedSha256"));
    }
    p.public_host = TRY(a.opt_text("publicHost"));
    p.name = TRY(a.opt_text("name"));
    return p;
}

// Pairs without a fingerprint: the record is built with no pin, so reconnect and probe_box_host
// later judge this box by its HTTP status. The texts are checked first, which spares the network
// request when they could not be stored anyway.
Result<Json> manual_add(const PairingHooks& hooks, const std::string& host, std::optional<std::uint16_t> port_arg,
                        const std::optional<std::string>& public_host, const std::optional<std::string>& name,
                        const std::optional<std::string>& scheme_arg) {
    TRY(check_stored_texts(public_host, name));
    std::uint16_t port = port_arg.value_or(443);
    // Only the exact text "http" selects plain HTTP; an absent scheme, "HTTP" or anything else
    // becomes "https".
    std::string scheme = (scheme_arg && *scheme_arg == "http") ? "http" : "https";
    BoxRecord record = build_box_record(name, host, port, scheme, std::nullopt, public_host);
    BoxClient client = plain_client();
    auto status = check_models(client, scheme, host, port);
    if (!status) return std::unexpected(network_error_forget_host("Failed to reach box: " + status.error()));
    if (!accepted_status(*status)) return std::unexpected(bad_request_error("Box returned HTTP " + std::to_string(*status)));
    return box_summary_json(save_current_box(hooks, std::move(record)));
}

Result<Json> reconnect(const PairingHooks& hooks, const std::string& host, std::uint16_t port) {
    std::optional<BoxRecord> entry;
    for (auto& e : load_box_recents()) {
        if (recent_matches(e, host, port)) {
            entry = std::move(e);
            break;
        }
    }
    if (!entry) return std::unexpected(bad_request_error("That box is not in your recent connections."));

    // The host the caller gave is tried first, then the record's other names. ASCII case is
    // ignored, so "Box.local" and "box.local" are tried once.
    std::vector<std::string> names{host};
    for (const auto& n : box_host_names(*entry)) {
        bool seen = false;
        for (const auto& x : names) seen = seen || text::ascii_iequals(x, n);
        if (!seen) names.push_back(n);
    }

    if (entry->pinned_cert_sha256) {
        std::string last_error;
        bool ok = false;
        for (const auto& n : names) {
            auto info = fetch_box_certificate(n, entry->port);
            if (!info) {
                last_error = info.error();
                continue;
            }
            // A name that yields no certificate is skipped, but the first certificate received
            // decides: a mismatch ends the attempt even if other names are still untried.
            if (!fingerprint_matches(info->sha256_hex, *entry->pinned_cert_sha256))
                return std::unexpected(bad_request_error(kCertChanged));
            ok = true;
            break;
        }
        if (!ok) return std::unexpected(network_error_forget_host("Failed to fetch certificate: " + last_error));
    } else {
        BoxClient client = plain_client();
        std::optional<long> last_status;
        std::string last_error;
        bool ok = false;
        for (const auto& n : names) {
            auto st = check_models(client, entry->scheme, n, entry->port);
            if (!st) {
                last_error = st.error();
                continue;
            }
            if (accepted_status(*st)) {
                ok = true;
                break;
            }
            // Unlike a certificate mismatch above, a refused status does not end the search; the
            // next name may still be accepted.
            last_status = *st;
        }
        if (!ok) {
            // A status from any name outranks a network error, even a later one: after 500 from
            // the first name and a failed connection to the second, the message says HTTP 500.
            if (last_status)
                return std::unexpected(bad_request_error("Box returned HTTP " + std::to_string(*last_status)));
            return std::unexpected(network_error_forget_host("Failed to reach box: " + last_error));
        }
    }
    return box_summary_json(save_current_box(hooks, *entry));
}

// Neither compares nor stores anything. enrol fetches the certificate again for itself, so no
// result carries over from this command to that one.
Result<Json> fetch_cert(const std::string& host, std::uint16_t port) {
    auto info = fetch_box_certificate(host, port);
    if (!info) return std::unexpected(network_error_forget_host("Failed to fetch certificate: " + info.error()));
    return certificate_info_json(*info);
}

// The certificate must match before a record is built, and the caller's expected text then becomes
// the pin that reconnect and probe_box_host compare with. The scheme is fixed to https because the
// pin needs a certificate to check.
Result<Json> enrol(const PairingHooks& hooks, const std::string& host, std::uint16_t port, const std::string& expected,
                   const std::optional<std::string>& public_host, const std::optional<std::string>& name) {
    TRY(check_stored_texts(public_host, name));
    auto info = fetch_box_certificate(host, port);
    if (!info) return std::unexpected(network_error_forget_host("Failed to fetch certificate: " + info.error()));
    if (!fingerprint_matches(info->sha256_hex, expected)) return std::unexpected(bad_request_error(kFingerprintMismatch));
    BoxRecord record = build_box_record(name, host, port, "https", expected, public_host);
    return box_summary_json(save_current_box(hooks, std::move(record)));
}

// Each step ends the command when it fails. The client, request and unwrapping errors leave
// through TRY; only a record that read_box_version cannot read is given its wording here.
Result<Json> meta_version() {
    auto client = TRY(box_client());
    http::Request req;
    req.method = "GET";
    req.url = box_base_url() + "/v1/meta/version";
    auto reply = TRY(send_box_request(client, req));
    auto data = TRY(read_wrapped_reply(reply));
    auto view = read_box_version(data);
    if (!view) return std::unexpected(upstream_error_from("Failed to parse response: " + text::utf8_lossy_bounded(view.error())));
    return records::write(*view);
}

}  // namespace

// 401 and 403 count because a box that asks for credentials has still answered, and head_status
// adds none to its request. A redirect, 404 or 500 does not count.
bool accepted_status(long status) { return (status >= 200 && status <= 299) || status == 401 || status == 403; }

bool probe_box_host(const std::string& name, const std::string& scheme, std::uint16_t port,
                    const std::optional<std::string>& pin) {
    // With a pin the fingerprint alone decides: scheme goes unused and /v1/models is not
    // requested. A failed fetch and a mismatch both give false.
    if (pin) {
        auto info = fetch_box_certificate(name, port);
        return info && fingerprint_matches(info->sha256_hex, *pin);
    }
    auto st = check_models(plain_client(kRecentProbeClient), scheme, name, port);
    return st && accepted_status(*st);
}

std::vector<RecentProbe> probe_recents(const std::vector<BoxRecord>& recents) {
    // Every host name of every box is probed at once; each is awaited until the common deadline.
    auto deadline = Clock::now() + kRecentProbeWait;
    // The outer index follows recents, so probes[i] belongs to recents[i] in the loop below.
    // Reserving keeps the list from reallocating while probes are being added.
    std::vector<std::vector<DeadlineProbe>> probes;
    probes.reserve(recents.size());
    for (const auto& r : recents) {
        auto& mine = probes.emplace_back();
        // Each probe captures its own copies of the name, scheme, port and pin, so it does not
        // depend on recents while it runs.
        for (const auto& n : box_host_names(r))
            mine.emplace_back([n, scheme = r.scheme, port = r.port, pin = r.pinned_cert_sha256] {
                return probe_box_host(n, scheme, port, pin);
            }, deadline);
    }
    std::vector<RecentProbe> out;
    for (std::size_t i = 0; i < recents.size(); ++i) {
        bool reachable = false;
        for (const auto& probe : probes[i]) {
            // One positive answer settles the box and the rest of its probes are not asked. The
            // waits share a deadline instead of adding up: three silent boxes take about 2 s
            // together, not 6.
            if (probe.answer()) {
                reachable = true;
                break;
            }
        }
        out.push_back(RecentProbe{recents[i].host, recents[i].port, reachable});
    }
    return out;
}

std::expected<BoxVersionView, std::string> read_box_version(const Json& record) {
    return records::read<BoxVersionView>(record, records::Form::ObjectOrArray);
}

}  // namespace orvik::box

namespace orvik {

// The Bodies copy their arguments, so they can run after the Args reference is gone. PairingHooks
// is captured as a pointer into ctx.state and must outlive the Body.
void register_box_commands(Dispatcher& d) {
    using namespace orvik::box;

    d.bind("box_manual_add", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto p = TRY(read_pairing_args(a, false));
        auto scheme = TRY(a.opt_text("scheme"));
        auto* hooks = &ctx.state.get<PairingHooks>();
        return Body([=] { return manual_add(*hooks, p.host, p.port, p.public_host, p.name, scheme); });
    });

    d.bind("box_reconnect", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto host = TRY(a.text("host"));
        // Required, as in box_forget_recent, because host and port together pick out a stored
        // entry; the pairing commands fall back to 443 instead.
        auto port = TRY(a.port("port"));
        auto* hooks = &ctx.state.get<PairingHooks>();
        return Body([=] { return reconnect(*hooks, host, port); });
    });

    d.bind("box_clear", [](const Args&, Context& ctx) -> ArgResult<Body> {
        auto* hooks = &ctx.state.get<PairingHooks>();
        return Body([=]() -> Result<Json> {
            clear_current_box(*hooks);
            return Json(nullptr);
        });
    });

    d.bind("box_current", [](const Args&, Context&) -> ArgResult<Body> {
        return Body([]() -> Result<Json> {
            auto rec = load_box_record();
            // Having no stored box is a normal answer, null, and not an error.
            if (!rec) return Json(nullptr);
            return box_summary_json(*rec);
        });
    });

    d.bind("box_recents", [](const Args&, Context&) -> ArgResult<Body> {
        return Body([]() -> Result<Json> { return box_summaries_json(load_box_recents()); });
    });

    d.bind("box_forget_recent", [](const Args& a, Context&) -> ArgResult<Body> {
        auto host = TRY(a.text("host"));
        auto port = TRY(a.port("port"));
        return Body([=]() -> Result<Json> { return box_summaries_json(forget_recent(host, port)); });
    });

    d.bind("box_fetch_cert", [](const Args& a, Context&) -> ArgResult<Body> {
        auto host = TRY(a.text("host"));
        auto port = TRY(a.opt_port("port"));
        return Body([=] { return fetch_cert(host, port.value_or(443)); });
    });

    d.bind("box_enrol", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto p = TRY(read_pairing_args(a, true));
        auto* hooks = &ctx.state.get<PairingHooks>();
        return Body([=] { return enrol(*hooks, p.host, p.port.value_or(443), p.expected, p.public_host, p.name); });
    });

    d.bind("box_probe_recents", [](const Args&, Context&) -> ArgResult<Body> {
        // The recents are loaded inside the Body, so the list is as fresh as the run, and the wait
        // of about 2 s falls there and not in argument reading.
        return Body([]() -> Result<Json> { return records::write(probe_recents(load_box_recents())); });
    });

    d.bind("box_meta_version", [](const Args&, Context&) -> ArgResult<Body> {
        return Body([]() -> Result<Json> { return meta_version(); });
    });
}

}  // namespace orvik

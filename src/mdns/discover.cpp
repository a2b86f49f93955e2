/*
 * Runs one bounded scan and turns what it hears into a list of boxes. The command parses its
 * timeout and starts the scan, which takes a daemon from the factory, browses, and reads events
 * until the deadline. Each resolved service becomes a DiscoveredBox, or is dropped if it has no
 * usable host, and is stored under its host and port. The map behind the scan removes duplicates
 * and fixes the order of the answer.
 */
#include "mdns/discover.hpp"

#include <arpa/inet.h>

#include <map>

#include "box_store/store.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "core/url.hpp"
#include "lib/dispatch.hpp"

namespace orvik::mdns {
namespace {

// Every scan failure also drops the remembered answering address of the box.
CommandError scan_error(std::string message) {
    box::forget_resolved_host();
    return CommandError{"network_error", std::move(message)};
}

// "box.local." becomes "box.local"; text made only of dots becomes empty, which callers treat as
// no host.
std::string strip_trailing_dots(std::string s) {
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// inet_pton() reads only up to the first NUL, so text with an embedded NUL is refused first;
// otherwise its tail would go unchecked.
bool is_ipv4(const std::string& text) {
    in_addr a{};
    return text.find('\0') == std::string::npos && ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// A host that may stand in a URL later: a DNS name or an IP literal, nothing else.
bool usable_host(const std::string& host) { return box::url_host_ok(host); }

// The first key that matches, in any ASCII case, decides: if its value is missing, not UTF-8 or
// not a usable host, the result is none and later duplicates aren't tried.
std::optional<std::string> public_host_of(const std::vector<TxtProperty>& txt) {
    for (const auto& p : txt) {
        if (!text::ascii_iequals(p.key, "public_hostname")) continue;
        std::string value = p.value && text::is_valid_utf8(*p.value) ? *p.value : std::string();
        // Spaces go first, because in "box.local. " the final dot is only reachable once the space
        // is gone.
        value = strip_trailing_dots(text::trim_unicode(value));
        if (value.empty() || !usable_host(value)) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace

std::chrono::milliseconds listening_time(std::optional<std::uint64_t> timeout_ms) {
    // Out-of-range values aren't clamped: 10001 gives the default 3000 ms, not 10000.
    if (timeout_ms && *timeout_ms >= 1 && *timeout_ms <= kMaxListenMs)
        return std::chrono::milliseconds(static_cast<std::int64_t>(*timeout_ms));
    return kDefaultListen;
}

std::optional<DiscoveredBox> discovered_box(const ResolvedService& service) {
    DiscoveredBox box;
    box.host = strip_trailing_dots(service.host_name);
    if (box.host.empty() || !usable_host(box.host)) {
        box.host.clear();
        // Falls back to the first valid IPv4 address when the host name is empty or unusable. IPv6
        // addresses aren't considered.
        for (const auto& a : service.addresses) {
            if (a.family == IpAddress::Family::V4 && is_ipv4(a.text)) {
                box.host = a.text;
                break;
            }
        }
        if (box.host.empty()) return std::nullopt;
    }
    // Everything before the first dot: "Office._orvik._tcp.local." gives "Office". An empty part
    // leaves the name unset.
    std::string name = service.fullname.substr(0, service.fullname.find('.'));
    if (!name.empty()) box.name = text::utf8_lossy(name);
    box.port = service.port;
    box.public_host = public_host_of(service.txt);
    return box;
}

// Keys sort as text, so for the same host port 10000 comes before 9000.
std::string box_key(const DiscoveredBox& box) { return text::ascii_lower(box.host) + ":" + std::to_string(box.port); }

Result<std::vector<DiscoveredBox>> mdns_browse_boxes(std::optional<std::uint64_t> timeout_ms,
                                                     const DaemonFactory& daemon_factory) {
    const auto listen = listening_time(timeout_ms);

    auto daemon = TRY(map_error(daemon_factory(), [](std::string e) {
        return scan_error("Failed to create mDNS daemon: " + e);
    }));
    auto browse = daemon->browse(kServiceType);
    if (!browse) {
        daemon->shutdown();
        return std::unexpected(scan_error("Failed to start mDNS browse: " + browse.error()));
    }

    // Taken after the browse has started, so time spent waiting for the daemon doesn't shorten the
    // listening.
    const auto deadline = Clock::now() + listen;
    std::map<std::string, DiscoveredBox> found;
    // The clock is checked here too, because receive_until() may still hand out queued events
    // after the deadline and a busy network could otherwise prolong the scan.
    while (Clock::now() < deadline) {
        Received r = (*browse)->receive_until(deadline);
        // A daemon that stops midway isn't an error: the boxes found so far are returned.
        if (r.status != Received::Status::Event) break;
        // Only resolutions count: a removal leaves a box already found in the list.
        if (r.event.kind != Event::Kind::ServiceResolved) continue;
        auto box = discovered_box(r.event.service);
        if (!box) continue;
        std::string key = box_key(*box);
        if (found.size() >= kMaxBoxes && !found.contains(key)) continue;
        // The latest resolution wins, so a changed name or public host replaces the earlier one.
        found.insert_or_assign(std::move(key), std::move(*box));
    }
    daemon->shutdown();

    std::vector<DiscoveredBox> boxes;
    boxes.reserve(found.size());
    for (auto& [key, box] : found) boxes.push_back(std::move(box));
    return boxes;
}

Json discovered_boxes_json(const std::vector<DiscoveredBox>& boxes) {
    Json list = Json::array();
    for (const auto& b : boxes) list.push_back(records::write(b));
    return list;
}

}  // namespace orvik::mdns

namespace orvik {

void register_mdns_commands(Dispatcher& d) {
    // A scan the pool never runs (the app is closing) answers "Scan failed" and, like every
    // failed scan, forgets the answering address.
    d.bind(
        "mdns_browse",
        [](const Args& a, Context&) -> ArgResult<Body> {
            // A bad argument fails here, before any scan is started.
            auto timeout = TRY(a.opt_u64("timeoutMs"));
            return Body([timeout]() -> Result<Json> {
                return mdns::discovered_boxes_json(TRY(mdns::mdns_browse_boxes(timeout)));
            });
        },
        box::forget_resolved_host);
}

}  // namespace orvik

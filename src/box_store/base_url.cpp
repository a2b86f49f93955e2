/*
 * Chooses the host under which the paired box is reached and builds the base URL from it.
 * box_base_url loads the record, looks in a one-entry host cache, and otherwise tries the hosts of
 * candidate_hosts in order with a TCP connect. The cache is shared by the whole process behind its
 * own mutex, which is not held while probing, so a slow probe does not block other users of the
 * cache. Code that changes the current box calls forget_resolved_host, or the previous box's host
 * could be used until it expires.
 */
#include <unistd.h>

#include <mutex>

#include "box_store/store.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/net.hpp"
#include "core/probe.hpp"
#include "core/url.hpp"
#include "core/text.hpp"

namespace orvik::box {
namespace {

struct ResolvedCache {
    std::mutex mutex;
    std::optional<std::pair<std::string, Clock::time_point>> entry;
};

ResolvedCache& resolved_cache() {
    static ResolvedCache c;
    return c;
}

}  // namespace

void forget_resolved_host() {
    auto& c = resolved_cache();
    std::lock_guard g(c.mutex);
    c.entry.reset();
}

// The first spelling keeps its place: a later host that differs only in ASCII case or outer white
// space is dropped, as is an empty one.
void push_unique_host(std::vector<std::string>& list, std::string_view host) {
    std::string h = text::trim_unicode(host);
    if (h.empty()) return;
    for (const auto& e : list)
        if (text::ascii_iequals(e, h)) return;
    list.push_back(std::move(h));
}

std::vector<std::string> candidate_hosts(const BoxRecord& r) {
    std::vector<std::string> list;
    if (r.lan_host && ends_with_local(*r.lan_host)) push_unique_host(list, *r.lan_host);
    if (ends_with_local(r.host)) push_unique_host(list, r.host);
    if (auto m = mdns_name_from_box_name(r.name)) push_unique_host(list, *m);
    if (r.public_host) push_unique_host(list, *r.public_host);
    if (!is_lan_host(r.host)) push_unique_host(list, r.host);
    if (r.lan_host && is_private_ip_host(*r.lan_host)) push_unique_host(list, *r.lan_host);
    if (is_private_ip_host(r.host)) push_unique_host(list, r.host);
    return list;
}

bool probe_host_reachable(const std::string& host, std::uint16_t port, std::chrono::milliseconds wait) {
    auto fd = net::connect_tcp(host, port, Clock::now() + wait, net::Addresses::first);
    if (!fd) return false;
    ::close(*fd);  // nothing is sent
    return true;
}

bool url_host_ok(std::string_view host) {
    return host.find('\0') == std::string_view::npos && url::is_valid_host(host);
}

std::string compose_base_url(std::string_view scheme, std::string_view host, std::uint16_t port) {
    std::string h = url_host_ok(host) ? url::host_for_url(host) : std::string("invalid-host.invalid");
    return std::string(scheme) + "://" + h + ":" + std::to_string(port);
}

std::string box_base_url() {
    auto first = load_box_record();
    if (!first) {
        if (auto v = env::get("ORVIK_BOX_URL")) return *v;
        return "http://127.0.0.1:3000";
    }
    auto record = load_box_record();
    // Another thread may unpair the box between the two loads; the first copy still yields a URL.
    if (!record) return compose_base_url(first->scheme, first->host, first->port);

    {
        auto& c = resolved_cache();
        std::lock_guard g(c.mutex);
        // Only the host is cached; scheme and port come from the record. An entry 14 s old is
        // used, one of 15 s is not.
        if (c.entry && Clock::now() - c.entry->second < kResolvedHostTtl)
            return compose_base_url(first->scheme, c.entry->first, first->port);
    }

    std::optional<std::string> chosen;
    for (const auto& candidate : candidate_hosts(*record)) {
        auto port = record->port;
        if (DeadlineProbe([candidate, port] { return probe_host_reachable(candidate, port, kProbeWait); },
                          Clock::now() + kProbeWait)
                .answer()) {
            chosen = candidate;
            break;
        }
    }
    if (!chosen) {
        // When no candidate answers, the most preferred one is used anyway, so the caller still
        // gets a URL.
        auto again = candidate_hosts(*record);
        if (again.empty()) return compose_base_url(first->scheme, first->host, first->port);
        chosen = again.front();
    }
    // A private address is not cached, so the next call probes again from the top of the list and
    // can move to a preferred name.
    if (!is_private_ip_host(*chosen)) {
        auto& c = resolved_cache();
        std::lock_guard g(c.mutex);
        c.entry.emplace(*chosen, Clock::now());
    }
    return compose_base_url(first->scheme, *chosen, first->port);
}

namespace detail {
std::optional<std::string> resolved_host_peek() {
    auto& c = resolved_cache();
    std::lock_guard g(c.mutex);
    if (!c.entry) return std::nullopt;
    return c.entry->first;
}
}  // namespace detail

}  // namespace orvik::box

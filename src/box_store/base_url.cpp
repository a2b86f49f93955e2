#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "box_store/store.hpp"
#include "core/env.hpp"
#include "core/url.hpp"

namespace orvik::box {
namespace {

using Clock = std::chrono::steady_clock;

struct ResolvedCache {
    std::mutex mutex;
    std::optional<std::pair<std::string, Clock::time_point>> entry;
};

ResolvedCache& resolved_cache() {
    static ResolvedCache c;
    return c;
}

struct ProbeSlot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> result;
};

// Starts a detached probe and waits for it at most `wait`; no answer counts as false.
bool probe_with_wait(const std::string& host, std::uint16_t port, std::chrono::milliseconds wait) {
    auto slot = std::make_shared<ProbeSlot>();
    try {
        std::thread([slot, host, port, wait] {
            bool ok = probe_host_reachable(host, port, wait);
            std::lock_guard g(slot->mutex);
            slot->result = ok;
            slot->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    std::unique_lock lk(slot->mutex);
    slot->cv.wait_for(lk, wait, [&] { return slot->result.has_value(); });
    return slot->result.value_or(false);
}

}  // namespace

void forget_resolved_host() {
    auto& c = resolved_cache();
    std::lock_guard g(c.mutex);
    c.entry.reset();
}

void push_unique_host(std::vector<std::string>& list, std::string_view host) {
    std::string h = trim_unicode(host);
    if (h.empty()) return;
    for (const auto& e : list)
        if (ascii_iequals(e, h)) return;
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
    if (host.find('\0') != std::string::npos) return false;  // the resolver would see a shorter name
    std::string h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']' &&
        url::is_ipv6_literal(std::string_view(h).substr(1, h.size() - 2)))
        h = h.substr(1, h.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(h.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) return false;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);

    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        auto deadline = Clock::now() + wait;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ok = true;
            }
            break;
        }
    }
    ::close(fd);
    return ok;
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
    if (!record) return compose_base_url(first->scheme, first->host, first->port);

    {
        auto& c = resolved_cache();
        std::lock_guard g(c.mutex);
        if (c.entry && Clock::now() - c.entry->second < kResolvedHostTtl)
            return compose_base_url(first->scheme, c.entry->first, first->port);
    }

    std::optional<std::string> chosen;
    for (const auto& candidate : candidate_hosts(*record)) {
        if (probe_with_wait(candidate, record->port, kProbeWait)) {
            chosen = candidate;
            break;
        }
    }
    if (!chosen) {
        auto again = candidate_hosts(*record);
        if (again.empty()) return compose_base_url(first->scheme, first->host, first->port);
        chosen = again.front();
    }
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

/*
 * Opens TCP connections under one deadline shared by every address tried. connect_tcp resolves the
 * host, starts a non-blocking connect and hands a pending socket to wait_ready, which polls for
 * writability; SO_ERROR then tells how the connect ended. A socket that fails is closed here, and
 * a connected one passes to the caller.
 */
#include "core/net.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/url.hpp"

namespace orvik::net {

bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Worked out afresh on each pass, so a signal that interrupts poll doesn't lengthen the
        // wait. The cast drops fractions: 0.9 ms left becomes 0 and counts as passed.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        // Errors and hang-ups also give a positive count, so true doesn't mean the connect worked.
        return n > 0;
    }
}

std::expected<int, std::string> connect_tcp(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                                            Addresses which) {
    if (host.find('\0') != std::string::npos) return std::unexpected(std::string("host name contains a NUL byte"));
    std::string name = host;
    // "[::1]" becomes "::1", the form getaddrinfo takes; brackets around anything else stay in the
    // name.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']' &&
        url::is_ipv6_literal(std::string_view(name).substr(1, name.size() - 2)))
        name = name.substr(1, name.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int gai = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) return std::unexpected(std::string(gai == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(gai)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);

    std::string last = "could not resolve to any addresses";
    for (addrinfo* a = res; a; a = which == Addresses::each ? a->ai_next : nullptr) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
        if (errno != EINPROGRESS) {
            // Read before close, which may overwrite errno.
            last = std::strerror(errno);
            ::close(fd);
            continue;
        }
        if (!wait_ready(fd, POLLOUT, deadline)) {
            ::close(fd);
            // Later addresses share this deadline and would have no time left either.
            return std::unexpected(std::string("connection timed out"));
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == 0) return fd;
        last = std::strerror(err);
        ::close(fd);
    }
    return std::unexpected(last);
}

}  // namespace orvik::net

#pragma once
// TCP connections with a deadline: the one connect used by address probing and by the
// certificate fetch.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "core/clock.hpp"

namespace orvik::net {

// Waits until the socket is ready for `events` (POLLIN, POLLOUT), resuming after signals;
// false once the deadline has passed.
bool wait_ready(int fd, short events, Clock::time_point deadline);

enum class Addresses {
    first,  // only the resolver's first address
    each,   // each address in the resolver's order until one connects
};

// Resolves "{host}:{port}" with the system resolver (an IP literal stands for itself; an IPv6
// literal may be in brackets) and connects a non-blocking socket, waiting at most until the
// deadline. Gives the connected socket, still non-blocking, for the caller to close; or the
// error text: the resolver's, the system's for the last address tried, "connection timed out",
// or "host name contains a NUL byte" (the resolver would see a shorter name). Resolving has no
// time limit of its own.
std::expected<int, std::string> connect_tcp(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                                            Addresses which);

}  // namespace orvik::net

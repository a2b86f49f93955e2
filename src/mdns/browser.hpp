#pragma once
// The mDNS service browser the scan needs: create a daemon, browse one service type, receive
// its events until a deadline, shut it down. `avahi_daemon` is the implementation over the
// Avahi client API; tests give their own.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace orvik::mdns {

struct IpAddress {
    enum class Family { V4, V6 } family = Family::V4;
    std::string text;  // dotted decimal for V4
};

struct TxtProperty {
    std::string key;
    std::optional<std::string> value;  // raw bytes; none for a key without "="
};

// One service instance resolved to its host, addresses, port and TXT properties.
struct ResolvedService {
    std::string fullname;   // "{instance}._orvik._tcp.local."
    std::string host_name;  // the SRV target, normally ending in "."
    std::vector<IpAddress> addresses;
    std::uint16_t port = 0;
    std::vector<TxtProperty> txt;
};

struct Event {
    enum class Kind { SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped } kind;
    ResolvedService service;  // ServiceResolved only
};

struct Received {
    enum class Status { Event, DeadlinePassed, Gone } status;
    Event event{Event::Kind::SearchStarted, {}};
};

class Browse {
public:
    virtual ~Browse() = default;
    // The next event, or DeadlinePassed once `deadline` is reached, or Gone when the daemon
    // stopped and nothing more will come.
    virtual Received receive_until(Clock::time_point deadline) = 0;
};

class Daemon {
public:
    virtual ~Daemon() = default;
    // Starts looking for instances of `service_type` ("_orvik._tcp.local."); the error is the
    // browser's own text.
    virtual std::expected<std::unique_ptr<Browse>, std::string> browse(std::string_view service_type) = 0;
    // Asks the daemon to stop; returns at once.
    virtual void shutdown() = 0;
};

using DaemonFactory = std::function<std::expected<std::unique_ptr<Daemon>, std::string>()>;

// A daemon on the system's avahi-daemon over D-Bus, with a thread of its own. Without a bus or
// daemon it fails at once; a bus that does not answer fails after `kStartWait`.
std::expected<std::unique_ptr<Daemon>, std::string> avahi_daemon();

inline constexpr std::chrono::milliseconds kStartWait{2000};

}  // namespace orvik::mdns

#pragma once
// Finding boxes on the local network: `mdns_browse_boxes` listens for "_orvik._tcp.local."
// announcements for a bounded time and gives one `DiscoveredBox` per host and port.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "mdns/browser.hpp"

namespace orvik {
class Dispatcher;
}

namespace orvik::mdns {

inline constexpr const char* kServiceType = "_orvik._tcp.local.";
inline constexpr std::chrono::milliseconds kDefaultListen{3000};
inline constexpr std::uint64_t kMaxListenMs = 10000;
// Distinct boxes one scan keeps; further hosts are not listed (a known one is still updated).
inline constexpr std::size_t kMaxBoxes = 256;

struct DiscoveredBox {
    std::optional<std::string> name;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> public_host;

    bool operator==(const DiscoveredBox&) const = default;
};

constexpr auto record_table(records::Of<DiscoveredBox>) {
    using enum records::Need;
    return records::table("struct DiscoveredBox",
                          records::field("name", &DiscoveredBox::name, Nullable),
                          records::field("host", &DiscoveredBox::host),
                          records::field("port", &DiscoveredBox::port),
                          records::field("public_host", &DiscoveredBox::public_host, Nullable));
}

// The given time when it is 1 to 10000 ms, else 3000 ms.
std::chrono::milliseconds listening_time(std::optional<std::uint64_t> timeout_ms);

// The box a resolved service stands for; none when it gives no usable host.
std::optional<DiscoveredBox> discovered_box(const ResolvedService& service);

// "{host in ASCII lower case}:{port}": one box per key, the boxes answered in key order.
std::string box_key(const DiscoveredBox& box);

Result<std::vector<DiscoveredBox>> mdns_browse_boxes(std::optional<std::uint64_t> timeout_ms,
                                                     const DaemonFactory& daemon = avahi_daemon);

// [{"name","host","port","public_host"}, …]
Json discovered_boxes_json(const std::vector<DiscoveredBox>& boxes);

}  // namespace orvik::mdns

namespace orvik {
void register_mdns_commands(Dispatcher& d);
}

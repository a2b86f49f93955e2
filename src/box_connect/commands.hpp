#pragma once
// The box connection commands: pairing, stored boxes, trust, recent-box probing, version.
#include <cstdint>
#include <optional>
#include <string>

#include "box_store/store.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace orvik {
class Dispatcher;
}

namespace orvik::box {

// True when the box answered: 200-299, 401 or 403.
bool accepted_status(long status);

// One host name of a recent box: pinned boxes by their certificate, others by GET /v1/models.
bool probe_box_host(const std::string& name, const std::string& scheme, std::uint16_t port,
                    const std::optional<std::string>& pin);
struct RecentProbe {
    std::string host;
    std::uint16_t port = 0;
    bool reachable = false;
};

constexpr auto record_table(records::Of<RecentProbe>) {
    return records::table("struct RecentProbe", records::field("host", &RecentProbe::host),
                          records::field("port", &RecentProbe::port),
                          records::field("reachable", &RecentProbe::reachable));
}

// One RecentProbe for each recent box, in list order, within about 2 s.
std::vector<RecentProbe> probe_recents(const std::vector<BoxRecord>& recents);

// What box_meta_version answers, from the box's record (an object or the array of four values).
struct BoxVersionView {
    std::optional<std::string> backend_version;
    std::optional<std::string> os_version;
    std::optional<std::string> min_app_version;
    std::string enforcement;
};

constexpr auto record_table(records::Of<BoxVersionView>) {
    using R = BoxVersionView;
    using enum records::Need;
    return records::table("struct BoxVersionView", records::field("backend_version", &R::backend_version, Nullable),
                          records::field("os_version", &R::os_version, Nullable),
                          records::field("min_app_version", &R::min_app_version, Nullable),
                          records::field("enforcement", &R::enforcement));
}

std::expected<BoxVersionView, std::string> read_box_version(const Json& record);

}  // namespace orvik::box

namespace orvik {
void register_box_commands(Dispatcher& d);
}

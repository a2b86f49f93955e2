#pragma once
// The box connection commands: pairing, stored boxes, trust, recent-box probing, version.
#include <cstdint>
#include <optional>
#include <string>

#include "box_store/store.hpp"
#include "core/json.hpp"

namespace orvik {
class Dispatcher;
}

namespace orvik::box {

// True when the box answered: 200-299, 401 or 403.
bool accepted_status(long status);

// One host name of a recent box: pinned boxes by their certificate, others by GET /v1/models.
bool probe_box_host(const std::string& name, const std::string& scheme, std::uint16_t port,
                    const std::optional<std::string>& pin);
// {"host","port","reachable"} for each recent box, in list order, within about 2 s.
Json probe_recents(const std::vector<BoxRecord>& recents);

// BoxVersionView from the box's record: object in any order or an array of four values.
std::expected<Json, std::string> read_box_version(const Json& record);

}  // namespace orvik::box

namespace orvik {
void register_box_commands(Dispatcher& d);
}

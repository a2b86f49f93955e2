#include "auth/commands.hpp"
#include "box_transport/commands.hpp"
#include "lib/dispatch.hpp"
#include "lib/shell_commands.hpp"
#include "mdns/discover.hpp"

namespace orvik {

void register_all_commands(Dispatcher& d) {
    register_shell_commands(d);
    register_auth_commands(d);
    register_box_commands(d);
    register_mdns_commands(d);
}

}  // namespace orvik

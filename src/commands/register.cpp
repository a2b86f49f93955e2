#include "account_transport/commands.hpp"
#include "auth/commands.hpp"
#include "auth/state.hpp"
#include "box_store/store.hpp"
#include "box_transport/commands.hpp"
#include "commands/commands.hpp"
#include "lib/shell_commands.hpp"
#include "mcp_transport/commands.hpp"
#include "mdns/discover.hpp"
#include "shell/stream_registry.hpp"

namespace orvik {

void install_app_state(shell::StateRegistry& state) {
    std::shared_ptr<auth::AuthState> auth = auth::create_auth_state();
    state.manage<auth::AuthState>(auth);
    state.manage<StreamRegistry>(std::make_shared<StreamRegistry>());
    state.manage<box::PairingHooks>(
        std::make_shared<box::PairingHooks>(box::PairingHooks{[auth] { auth::clear_auth(*auth); }}));
}

void register_all_commands(Dispatcher& d) {
    register_shell_commands(d);
    register_auth_commands(d);
    register_box_commands(d);
    register_mdns_commands(d);
    register_mcp_commands(d);
    register_account_commands(d);
}

}  // namespace orvik

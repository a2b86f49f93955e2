/*
 * Sets up the objects that commands share and binds the command modules into one dispatcher. One
 * sign-in state is the hub: the access tokens and the pairing hooks both capture it, so a box
 * request's token and a pairing's sign-out act on the same session.
 */
#include "account_transport/commands.hpp"
#include "auth/commands.hpp"
#include "auth/refresh.hpp"
#include "auth/state.hpp"
#include "box_store/store.hpp"
#include "chat/chat.hpp"
#include "box_connect/commands.hpp"
#include "box_transport/signed.hpp"
#include "chat/stream_commands.hpp"
#include "chat/registry.hpp"
#include "commands/commands.hpp"
#include "core/try.hpp"
#include "chat/incognito.hpp"
#include "lib/shell_commands.hpp"
#include "mcp_transport/commands.hpp"
#include "skills_transport/commands.hpp"
#include "mdns/discover.hpp"
#include "account_transport/playground.hpp"

namespace orvik {

void install_app_state(runtime::StateRegistry& state) {
    std::shared_ptr<auth::AuthState> auth = auth::create_auth_state();
    state.manage<auth::AuthState>(auth);
    state.manage<StreamRegistry>(std::make_shared<StreamRegistry>());
    // The lambda holds its own shared_ptr, so the sign-in state lives as long as these tokens do.
    // It asks for the token at each call, so a renewed session is picked up.
    state.manage<box::AccessTokens>(
        std::make_shared<box::AccessTokens>(box::AccessTokens{[auth] { return auth::fresh_access_token(*auth); }}));
    state.manage<box::PairingHooks>(
        std::make_shared<box::PairingHooks>(box::PairingHooks{[auth] { auth::clear_auth(*auth); }}));
}

void register_all_commands(Dispatcher& d) {
    register_shell_commands(d);
    register_auth_commands(d);
    register_box_commands(d);
    register_mdns_commands(d);
    register_skills_commands(d);
    register_mcp_commands(d);
    register_account_commands(d);
    register_chat_commands(d);
    register_chat_stream_commands(d);
    register_incognito_commands(d);
    register_playground_commands(d);
}

Result<std::string> save_page_download(const std::string& suggested_name, std::string_view bytes) {
    // TRY hands a failed folder lookup straight back, before anything is written.
    std::string folder = TRY(box::downloads_folder());
    return box::save_into(folder, box::save_base_name(suggested_name), bytes);
}

}  // namespace orvik

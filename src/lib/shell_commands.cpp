/*
 * Binds one command: its body asks the platform for the new-chat shortcut, answering null or the
 * platform's error as plain text.
 */
#include "lib/shell_commands.hpp"

namespace orvik {

void register_shell_commands(Dispatcher& d) {
    d.bind("register_global_hotkey", [](const Args&, Context& ctx) -> ArgResult<Body> {
        return Body([&ctx]() -> Result<Json> {
            auto r = ctx.platform.register_new_chat_shortcut();
            if (!r) return plain_rejection(r.error());
            return Json(nullptr);
        });
    });
}

}  // namespace orvik

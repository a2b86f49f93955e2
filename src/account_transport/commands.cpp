#include "account_transport/commands.hpp"

#include "account_transport/clipboard.hpp"
#include "core/try.hpp"
#include "lib/dispatch.hpp"

namespace orvik {

void register_account_commands(Dispatcher& d) {
    // Synchronous: the clipboard is written before the answer; the clearing is on the main loop.
    d.bind("copy_api_key_30s", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto value = a.text("value");
        if (!value) return std::unexpected(value.error());
        return Body([&platform = ctx.platform, value = std::move(*value)]() -> Result<Json> {
            TRY(account::copy_then_clear(platform, value));
            return Json(nullptr);
        });
    });
}

}  // namespace orvik

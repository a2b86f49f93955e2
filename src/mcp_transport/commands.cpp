#include "mcp_transport/commands.hpp"

#include "core/try.hpp"
#include "lib/dispatch.hpp"
#include "mcp_transport/pending_tokens.hpp"

namespace orvik {

void register_mcp_commands(Dispatcher& d) {
    using namespace orvik::mcp;

    d.bind("mcp_pending_tokens_read", [](const Args&, Context&) -> ArgResult<Body> {
        return Body([] { return read_pending_tokens(); });
    });
    d.bind("mcp_pending_tokens_write", [](const Args& a, Context&) -> ArgResult<Body> {
        std::string value = TRY(a.text("value"));
        return Body([value = std::move(value)] { return write_pending_tokens(value); });
    });
}

}  // namespace orvik

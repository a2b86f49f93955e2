/*
 * Connects the MCP command names to the functions that do their work. Each binder reads its
 * arguments first, so a bad one ends in a rejection before a body exists. The body it returns
 * holds what it needs by value, because it may run on a pool thread after the Args are gone.
 * Commands that call the box also carry the tokens, fetched while binding.
 */
#include "mcp_transport/commands.hpp"

#include "box_transport/bind.hpp"
#include "core/try.hpp"
#include "lib/dispatch.hpp"
#include "mcp_transport/pending_tokens.hpp"
#include "mcp_transport/servers.hpp"

namespace orvik {

using box::tokens_of;

void register_mcp_commands(Dispatcher& d) {
    using namespace orvik::mcp;

    box::bind_signed(d, "mcp_list_own_servers", list_own_servers);
    d.bind("mcp_set_enabled", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto name = TRY(a.text("name"));
        auto enabled = TRY(a.boolean("enabled"));
        return Body([t = tokens_of(ctx), name, enabled] { return set_enabled(*t, name, enabled); });
    });
    d.bind("mcp_set_my_token", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto name = TRY(a.text("name"));
        auto token = TRY(a.opt_text("token"));
        auto headers = TRY(a.opt_text_map("extraHeaders"));
        auto values = TRY(a.opt_text_map("values"));
        // The request JSON is built while binding, so the job holds only the finished body and not
        // the three optional arguments it came from.
        return Body([t = tokens_of(ctx), name, body = my_token_body(token, headers, values)] {
            return set_my_token(*t, name, body);
        });
    });
    d.bind("mcp_test_own_server", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto name = TRY(a.text("name"));
        return Body([t = tokens_of(ctx), name] { return test_own_server(*t, name); });
    });
    box::bind_signed(d, "mcp_list_requests", list_requests);
    d.bind("mcp_create_request", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto name = TRY(a.text("name"));
        auto url = TRY(a.text("url"));
        auto personal = TRY(a.boolean("personalTokenIntended"));
        return Body([t = tokens_of(ctx), name, url, personal] { return create_request(*t, name, url, personal); });
    });
    box::bind_signed(d, "mcp_inbound_info", inbound_info);
    // Synchronous: answered on the calling thread (the base URL may probe the box's addresses).
    d.bind("mcp_endpoint_url", [](const Args&, Context&) -> ArgResult<Body> {
        return Body([]() -> Result<Json> { return endpoint_url(); });
    });

    d.bind("mcp_pending_tokens_read", [](const Args&, Context&) -> ArgResult<Body> {
        return Body([] { return read_pending_tokens(); });
    });
    d.bind("mcp_pending_tokens_write", [](const Args& a, Context&) -> ArgResult<Body> {
        std::string value = TRY(a.text("value"));
        // The closure owns the text: write_pending_tokens takes only a view, which must stay valid
        // until the store call returns.
        return Body([value = std::move(value)] { return write_pending_tokens(value); });
    });
}

}  // namespace orvik

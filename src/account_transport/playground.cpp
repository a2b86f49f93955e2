/*
 * Starts a streamed chat completion from a request body written by the page. The body and the
 * event channel are read first, then playground_body switches streaming on, and the returned Body
 * hands everything to streams::start_stream, which reports through the channel.
 */
#include "account_transport/playground.hpp"

#include "box_transport/signed.hpp"
#include "chat/worker.hpp"
#include "core/try.hpp"
#include "lib/dispatch.hpp"

namespace orvik::streams {

Json playground_body(Json body) {
    // Only an object has keys to set; an array, text, number or null goes on unchanged.
    if (body.is_object()) body["stream"] = true;
    return body;
}

}  // namespace orvik::streams

namespace orvik {

void register_playground_commands(Dispatcher& d) {
    d.bind("playground_stream_start", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto body = TRY(a.json("body"));
        auto channel = TRY(a.channel("onEvent"));
        // The registry and tokens are fetched from ctx now and captured, so that the Body does not
        // need ctx when it runs.
        return Body([tokens = box::tokens_of(ctx), registry = ctx.state.get<StreamRegistry>(),
                     body = streams::playground_body(std::move(body)), channel]() -> Result<Json> {
            // A stopped playground stream ends with "done", like a chat answer.
            return streams::start_stream(*tokens, registry, channel,
                                         streams::StreamStart{.path = "/v1/chat/completions",
                                                              .body = body,
                                                              .rule = streams::completion_rule(),
                                                              .on_stop = streams::OnStop::SendDone});
        });
    });
}

}  // namespace orvik

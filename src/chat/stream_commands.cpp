/*
 * Turns the page's two stream commands into calls on the stream worker and the registry. Arguments
 * are read first, while the command is bound to a Body; the Body then does the work and owns
 * copies of all it needs. Starting returns the new stream's id, and that id is what the stop
 * command takes.
 */
#include "chat/stream_commands.hpp"

#include "box_transport/signed.hpp"
#include "chat/worker.hpp"
#include "core/try.hpp"
#include "lib/dispatch.hpp"

namespace orvik::streams {

Json chat_message_body(const ChatMessageArgs& a) {
    Json body = Json::object();
    body["content"] = a.content;
    // Tests whether the option was given, not its value: an explicit false is still sent, while an
    // absent option leaves its key out.
    if (a.enable_search) body["enable_search"] = *a.enable_search;
    if (a.enable_reasoning) body["enable_reasoning"] = *a.enable_reasoning;
    if (a.model_id) body["model_id"] = *a.model_id;
    if (a.attachment_ids) body["attachment_ids"] = *a.attachment_ids;
    if (a.time_zone) body["time_zone"] = *a.time_zone;
    return box::sorted_keys(std::move(body));
}

}  // namespace orvik::streams

namespace orvik {

void register_chat_stream_commands(Dispatcher& d) {
    d.bind("chat_stream_start", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto thread = TRY(a.text("threadId"));
        streams::ChatMessageArgs m;
        m.content = TRY(a.text("content"));
        m.enable_search = TRY(a.opt_bool("enableSearch"));
        m.enable_reasoning = TRY(a.opt_bool("enableReasoning"));
        m.model_id = TRY(a.opt_text("modelId"));
        m.attachment_ids = TRY(a.opt_text_list("attachmentIds"));
        m.time_zone = TRY(a.opt_text("timeZone"));
        auto channel = TRY(a.channel("onEvent"));
        // The registry is captured by value, yet it is a handle of the same shared state, so the
        // worker and a later stop see the same entries.
        return Body([tokens = box::tokens_of(ctx), registry = ctx.state.get<StreamRegistry>(), thread,
                     m = std::move(m), channel]() -> Result<Json> {
            // The thread id is checked as a path segment before anything is registered or sent, so
            // a refused id leaves no stream behind.
            std::string path = "/v1/chat/threads/" + TRY(box::path_segment(thread)) + "/messages";
            return streams::start_stream(*tokens, registry, channel,
                                         streams::StreamStart{.path = std::move(path),
                                                              .body = streams::chat_message_body(m),
                                                              .rule = streams::chat_rule(),
                                                              .on_stop = streams::OnStop::SendDone});
        });
    });
    d.bind("chat_stream_stop", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto id = TRY(a.text("streamId"));
        return Body([registry = ctx.state.get<StreamRegistry>(), id]() -> Result<Json> {
            // The result is ignored: stopping an unknown or finished stream also answers null. The
            // call only raises the flag and does not wait for the worker.
            registry.stop(id);
            return Json(nullptr);
        });
    });
}

}  // namespace orvik

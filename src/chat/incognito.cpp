/*
 * Starts an incognito completion stream: the messages, model and search choice from the page
 * become a JSON body and headers for start_stream, which is given the page's onEvent channel.
 * Arguments are read and the body is built before the Body runs, so a bad argument stops the
 * command before a stream starts.
 */
#include "chat/incognito.hpp"

#include "box_transport/signed.hpp"
#include "chat/worker.hpp"
#include "core/try.hpp"
#include "lib/dispatch.hpp"

namespace orvik::streams {

// Keeps the messages in the given order; an empty list stays an empty array. Without a model id
// the member is left out rather than sent as null, and stream is true because the reply is read as
// a stream by the completion rule.
Json incognito_body(const std::vector<IncognitoMessage>& messages, const std::optional<std::string>& model_id) {
    Json list = Json::array();
    for (const auto& m : messages) list.push_back(Json{{"content", m.content}, {"role", m.role}});
    Json body = Json::object();
    body["messages"] = std::move(list);
    if (model_id) body["model"] = *model_id;
    body["stream"] = true;
    return body;
}

}  // namespace orvik::streams

namespace orvik {

namespace {
constexpr std::string_view kMessageFields[] = {"role", "content"};
}

void register_incognito_commands(Dispatcher& d) {
    d.bind("incognito_stream_start", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto records = TRY(a.records("messages", kMessageFields));
        std::vector<streams::IncognitoMessage> messages;
        messages.reserve(records.size());
        // The names asked for here must be the ones in kMessageFields, which a.records was given.
        for (auto& r : records) messages.push_back({std::move(r["role"]), std::move(r["content"])});
        auto model = TRY(a.opt_text("modelId"));
        bool search = TRY(a.opt_bool("enableSearch")).value_or(false);
        auto channel = TRY(a.channel("onEvent"));
        return Body([tokens = box::tokens_of(ctx), registry = ctx.state.get<StreamRegistry>(),
                     body = streams::incognito_body(messages, model), search, channel]() -> Result<Json> {
            std::vector<http::Header> headers{{"X-Orvik-Incognito", "1"}};
            if (search) headers.push_back({"X-Orvik-Search", "1"});
            return streams::start_stream(*tokens, registry, channel,
                                         streams::StreamStart{.path = "/v1/chat/completions",
                                                              .body = body,
                                                              .headers = std::move(headers),
                                                              .rule = streams::completion_rule(),
                                                              .on_stop = streams::OnStop::Silent});
        });
    });
}

}  // namespace orvik

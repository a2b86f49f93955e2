#pragma once
// chat_stream_start (an answer in a stored thread, streamed) and chat_stream_stop (any stream).
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orvik {
class Dispatcher;
void register_chat_stream_commands(Dispatcher& d);
}  // namespace orvik

namespace orvik::streams {

struct ChatMessageArgs {
    std::string content;
    std::optional<bool> enable_search;
    std::optional<bool> enable_reasoning;
    std::optional<std::string> model_id;
    std::optional<std::vector<std::string>> attachment_ids;
    std::optional<std::string> time_zone;
};

// The request body: `content` and each given option, keys ascending.
Json chat_message_body(const ChatMessageArgs& args);

}  // namespace orvik::streams

#pragma once
// incognito_stream_start: an answer the box does not keep, streamed from a completion request
// that carries the whole conversation.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orvik {
class Dispatcher;
void register_incognito_commands(Dispatcher& d);
}  // namespace orvik

namespace orvik::streams {

struct IncognitoMessage {
    std::string role;
    std::string content;
};

// {"messages":[{"content","role"}…],"model"?,"stream":true}
Json incognito_body(const std::vector<IncognitoMessage>& messages, const std::optional<std::string>& model_id);

}  // namespace orvik::streams

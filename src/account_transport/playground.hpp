#pragma once
// playground_stream_start: the developer's own completion request, streamed. The body is the
// page's JSON value as it came; an object is made to ask for a stream.
#include "core/json.hpp"

namespace orvik {
class Dispatcher;
void register_playground_commands(Dispatcher& d);
}  // namespace orvik

namespace orvik::streams {

// An object gets "stream": true (replacing any value it had); every other value is unchanged.
Json playground_body(Json body);

}  // namespace orvik::streams

#pragma once
// A channel from native code to the page. The page creates it and passes it as `onEvent`.
// send() may be called from any thread; messages reach the page's onmessage in the order sent.
#include <memory>

#include "core/json.hpp"

namespace orvik::shell {

class Channel {
public:
    virtual ~Channel() = default;
    // False when the page has dropped the channel (or the window is gone); never throws.
    virtual bool send(const Json& message) = 0;
};

using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace orvik::shell

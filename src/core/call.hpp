#pragma once
// A call from the page as native code sees it, wherever it is routed (a command of the
// dispatcher or a plug-in of the shell): the name, the arguments, an optional channel, and the
// one-shot answer.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/byte_stream.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace orvik {

// The plain-text rejection of a call whose name nothing answers to.
inline std::string command_not_found(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

// A channel from native code to the page. The page creates it and passes it as `onEvent`.
// send() may be called from any thread; messages reach the page's onmessage in the order sent.
class Channel {
public:
    virtual ~Channel() = default;
    // False when the page has dropped the channel (or the window is gone); never throws.
    virtual bool send(const Json& message) = 0;
    // The sender's last message has gone: the page lets the channel go once it has that message,
    // and every later send answers false. A channel with nothing to let go ignores it.
    virtual void close() {}
};

using ChannelPtr = std::shared_ptr<Channel>;

// One answer to the page: resolve with a value, or reject with a value (a CommandError
// object or a plain JSON string).
struct Reply {
    bool ok = true;
    Json value;
};

using Responder = std::function<void(Reply)>;  // called exactly once, from any thread

// Every answer is made by one of these: a value, a rejection with a plain text, or the
// rejection with a command's error ({"code","message"}).
inline Reply resolved(Json value = nullptr) { return Reply{true, std::move(value)}; }
inline Reply rejected(std::string text) { return Reply{false, Json(std::move(text))}; }
inline Reply rejected(const CommandError& error) { return Reply{false, to_json(error)}; }

// The files a call brings beside its arguments, by the argument's key: each a stream its bytes
// go into as the page reads and sends them (see ByteStream).
using CallFiles = std::map<std::string, ByteStreamPtr, std::less<>>;

struct Call {
    std::string name;
    Json args = Json::object();
    ChannelPtr on_event;  // set when the page passed a channel as `onEvent`
    Responder respond;
    CallFiles files;      // travel with the call, as its channel does
};

}  // namespace orvik

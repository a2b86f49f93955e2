#pragma once
// The command bridge between the page and native code, apart from any window toolkit:
//   message text -> invoke key, command, arguments, channel
//     -> an application command: the command handler (the dispatcher), no grant needed
//     -> "plugin:<plugin>|<command>": the grant of the calling window, then the built-in
//        routers (app, event, window) and the registered plug-ins
//   -> one answer, written as the envelope text the page's bridge client reads.
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_stream.hpp"
#include "core/call.hpp"
#include "platform/desktop.hpp"
#include "shell/app.hpp"
#include "shell/delivery.hpp"

namespace orvik::shell {

// The answer as the page's bridge client reads it: {"ok":true,"value":…} or
// {"ok":false,"error":…}, as JSON text so members keep the order they were written in.
// A value that cannot be written as JSON (ill-formed UTF-8) answers the rejection
// "reply is not valid JSON".
std::string envelope_text(const Reply& reply);

// The script put into the page's top frame at document start: window.__ORVIK_IPC__ (the key,
// post, and the queue of deliveries until the page's client takes over) and the title-bar
// drag region. It does nothing in a sub-frame or on another origin. `poster` is the platform's
// expression of the object whose postMessage() reaches native code.
std::string bridge_script(std::string_view key, std::string_view origin, std::string_view poster);

// Where the bridge sends what it has checked. Everything is used on the main thread.
struct BridgeRoutes {
    AppHandle& app;                      // the context (grant, identity), platform, plug-in handle
    platform::WebWindow& window;         // the window whose page posts the messages
    DeliveryHub& hub;                    // that page's channels and event listeners
    const std::vector<Plugin>& plugins;  // by name
    CommandHandler commands;             // false: no such command
    MenuEventHandler menu_handler;       // test builds drive the menu through it
};

class Bridge {
public:
    // Messages from this size on are read on the blocking pool: a file's bytes arrive as one
    // large text, and reading it would hold up the main thread.
    static constexpr std::size_t kReadOnPool = 256 * 1024;

    Bridge(std::string key, std::string origin, BridgeRoutes routes);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // One message as the page posted it (JSON text) from the page at `page_uri`; answers
    // exactly once through `respond`, now or later, from any thread. Called on the main thread.
    // A small message is read and routed at once; a large one is read on the blocking pool and
    // routed on a later main-loop turn. Either way messages are routed in the order they came.
    // `beside`: the Base64 text that came beside the message's JSON (a piece of a file, see below).
    void handle(std::string message, std::string_view page_uri, Responder respond,
                std::optional<std::string> beside = std::nullopt);
    void handle(std::string_view message, std::string_view page_uri, Responder respond,
                std::optional<std::string> beside = std::nullopt) {
        handle(std::string(message), page_uri, std::move(respond), std::move(beside));
    }

    // A file's Base64 text comes in pieces ("plugin:bytes|put" {id, text, total}), each a
    // message small enough for the main thread to take at once, and a command then names it
    // by an argument {"$bytes": id}, which becomes the text. A file put with `stream` (and its
    // `size` in bytes) may be named after its first piece: the argument then becomes a stream
    // ({"$stream": n}, see core/byte_stream.hpp) that the pieces still to come go into, so the
    // command sends the file on while it arrives; its pieces' texts may come beside the message
    // in place of `text`. A put with `abort` (a reason) ends such a stream. A new page
    // forgets what was put and ends its streams.
    static constexpr std::size_t kMaxStagedText = std::size_t{512} << 20;
    void page_reset();

private:
    // A message waiting for the ones before it, or for its reading on the pool.
    struct Inbound {
        Responder respond;
        std::optional<std::expected<Json, std::string>> parsed;  // none while it is read
        std::optional<std::string> beside;
    };

    void route(std::expected<Json, std::string> parsed, Responder respond, std::optional<std::string> beside);
    void route_waiting();  // routes what is read, in order, up to the first message still read
    void route_plugin(std::string name, Json args, ChannelPtr channel, Responder respond);
    void builtin_app(const PluginCall& call);
    void builtin_event(const PluginCall& call);
    void builtin_window(const PluginCall& call);
    void builtin_test(const PluginCall& call);

    std::string key_;
    std::string origin_;
    BridgeRoutes routes_;
    // A file being put: its text until a command names it; for a stream, then its bytes.
    struct Staged {
        std::string text;
        bool stream = false;
        std::uint64_t size = 0;  // a stream's byte count
        std::string early;       // a stream's bytes that came before its command
        ByteStreamPtr bytes;     // the stream a command took
    };
    void put_bytes(const Json& args, const Responder& respond, std::optional<std::string> beside);
    // Replaces the arguments that name what was put; gives the streams it registered.
    std::vector<std::uint64_t> take_staged(Json& args);

    std::deque<std::shared_ptr<Inbound>> waiting_;
    std::map<std::uint64_t, Staged> staged_;
    // What a reading on the pool comes back to: cleared when the bridge goes.
    std::shared_ptr<Bridge*> self_ = std::make_shared<Bridge*>(this);
};

}  // namespace orvik::shell

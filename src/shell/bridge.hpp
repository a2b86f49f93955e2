#pragma once
// The command bridge between the page and native code, apart from any window toolkit:
//   message text -> invoke key, command, arguments, channel, files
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
// expression of the object whose postMessage() reaches native code; `files` the address the
// page sends files to (the scheme's kFilePath).
std::string bridge_script(std::string_view key, std::string_view origin, std::string_view poster,
                          std::string_view files);

// Answers from this size up reach the page by a script call of their own, as deliveries do: the
// text goes to the page's bridge under a number (a call of large_answer_function(number) with the
// text), and the reply is that number as text; the page's bridge hands the text to the caller
// whichever of the two arrives first. An envelope text begins with "{", a number never does.
inline constexpr std::size_t kLargeAnswer = 64 * 1024;
std::string large_answer_function(std::uint64_t number);

// Where the bridge sends what it has checked. Everything is used on the main thread.
struct BridgeRoutes {
    AppHandle& app;                      // the context (grant, identity), platform, plug-in handle
    platform::WebWindow& window;         // the window whose page posts the messages
    DeliveryHub& hub;                    // that page's channels and event listeners
    const std::vector<Plugin>& plugins;  // by name
    CommandHandler commands;             // false: no such command
    MenuEventHandler menu_handler;       // test builds drive the menu through it
};

// Where the page sends the files a call brings: the body of a POST to the page's own scheme,
// under this path, then the file's id, its size and where the piece starts
// ("/.orvik/file/3/1048576/0"), with the invoke key in the kFileKeyHeader header.
inline constexpr char kFilePath[] = "/.orvik/file/";
inline constexpr char kFileKeyHeader[] = "X-Orvik-Key";

class Bridge {
public:
    // Messages from this size on are read on the blocking pool: reading a large one would hold
    // up the main thread.
    static constexpr std::size_t kReadOnPool = 256 * 1024;
    // The largest file a call may bring.
    static constexpr std::uint64_t kMaxFile = std::uint64_t{384} << 20;
    // The most bytes of a file's pieces kept while an earlier piece has not come yet.
    static constexpr std::size_t kMaxAhead = std::size_t{64} << 20;

    Bridge(std::string key, std::string origin, BridgeRoutes routes);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // One message as the page posted it (JSON text) from the page at `page_uri`; answers
    // exactly once through `respond`, now or later, from any thread. Called on the main thread.
    // A small message is read and routed at once; a large one is read on the blocking pool and
    // routed on a later main-loop turn. Either way messages are routed in the order they came.
    //
    // A message may bring files beside its arguments, "files": {"<argument>": {"id", "size"}}
    // (the page's own ids, never used twice by one page): each becomes a stream on the call
    // (Call::files) that the file's bytes go into as they arrive (file_piece), so a command sends
    // a file on while the page still reads it.
    void handle(std::string message, std::string_view page_uri, Responder respond);
    void handle(std::string_view message, std::string_view page_uri, Responder respond) {
        handle(std::string(message), page_uri, std::move(respond));
    }

    // A piece of a file, the body of a POST the page made to kFilePath: `page_uri` is the address
    // the window shows, `origin` the request's Origin header (when it has one), `key` its
    // kFileKeyHeader header. The same checks as a message's (the app's own page, the invoke key)
    // come first. Pieces may come before their call and in any order. nullopt when the piece
    // is taken; else why it is refused (the file's stream then ends with that reason).
    std::optional<std::string> file_piece(std::string_view page_uri, std::optional<std::string_view> origin,
                                          std::optional<std::string_view> key, std::string_view path,
                                          std::string bytes);

    // A new page: the files of the page that is gone end.
    void page_reset();

private:
    // A message waiting for the ones before it, or for its reading on the pool.
    struct Inbound {
        Responder respond;
        std::optional<std::expected<Json, std::string>> parsed;  // none while it is read
    };
    // A file on its way: its stream, and the pieces that came before an earlier one.
    struct Incoming {
        ByteStreamPtr stream;
        std::map<std::uint64_t, std::string> ahead;
        std::size_t ahead_bytes = 0;
        bool claimed = false;  // a call has it
    };

    void route(std::expected<Json, std::string> parsed, Responder respond);
    void route_waiting();  // routes what is read, in order, up to the first message still read
    void route_plugin(std::string name, Json args, ChannelPtr channel, Responder respond);
    // The files a message brings, given to its call; or why the message is refused.
    std::expected<CallFiles, std::string> claim_files(const std::string& name, const Json& files);
    Incoming* incoming(std::uint64_t id, std::uint64_t size, std::string& fault);
    void abort_file(const Json& args, const Responder& respond);
    void builtin_app(const PluginCall& call);
    void builtin_event(const PluginCall& call);
    void builtin_window(const PluginCall& call);
    void builtin_test(const PluginCall& call);

    std::string key_;
    std::string origin_;
    BridgeRoutes routes_;
    std::deque<std::shared_ptr<Inbound>> waiting_;
    std::map<std::uint64_t, Incoming> incoming_;
    // What a reading on the pool comes back to: cleared when the bridge goes.
    std::shared_ptr<Bridge*> self_ = std::make_shared<Bridge*>(this);
};

}  // namespace orvik::shell

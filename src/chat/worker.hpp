#pragma once
// The stream machinery the chat, incognito and playground streams share: the start procedure,
// the worker (one detached thread per stream) with its request, failure events and line loop,
// and the line reader.
//
//   Result<Json> start = streams::start_stream(tokens, registry, channel, streams::StreamStart{
//       .path = "/v1/chat/completions", .body = body, .rule = completion_rule(), .on_stop = OnStop::Silent});
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "box_transport/client.hpp"
#include "box_transport/signed.hpp"
#include "chat/registry.hpp"
#include "core/call.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace orvik::streams {

// The longest line the box may send; a longer one is a read error.
inline constexpr std::size_t kMaxLineBytes = std::size_t{4} << 20;
// The longest an error reply's body is read for its event.
inline constexpr std::chrono::milliseconds kErrorBodyTime{15000};

// Splits a body into lines: "\n" or "\r\n" removed, a last line without a break given by
// finish(). A line that is not UTF-8 or is longer than the limit is an error.
class LineReader {
public:
    enum class Status { More, Stopped, Error };
    enum class Fault { None, NotUtf8, TooLong };
    using OnLine = std::function<bool(std::string_view line)>;  // false: stop reading

    explicit LineReader(std::size_t max_line = kMaxLineBytes) : max_line_(max_line) {}
    Status feed(std::string_view bytes, const OnLine& on_line);
    Status finish(const OnLine& on_line);
    const std::string& error() const { return error_; }
    Fault fault() const { return fault_; }
    std::size_t max_line() const { return max_line_; }

private:
    Status too_long();

    Status deliver(std::string_view line, const OnLine& on_line);

    std::size_t max_line_;
    std::string pending_;
    std::string error_;
    Fault fault_ = Fault::None;
};

// What a line rule says after a line.
enum class Next {
    More,      // read on
    Complete,  // the answer is complete (the box's "done" or "error"); read on to the body's end
    End,       // the stream is finished (a completion's "[DONE]")
};
// The stream's line rule: gets each line.
using LineRule = std::function<Next(std::string_view line, Channel& channel)>;
LineRule chat_rule();
LineRule completion_rule();

// Why an answer the box had begun (or a request it had taken) ended before it was complete.
struct Break {
    enum class Kind {
        Ended,      // the body ended, or the connection broke, before the answer was complete
        NotUtf8,    // a line that is not UTF-8
        TooLong,    // a line longer than the limit
        Silence,    // nothing more arrived within the limit
        NoAnswer,   // the request went out, and no reply head came within the limit
        Closed,     // the request went out, and the box closed the connection without a reply
    } kind = Kind::Ended;
    std::chrono::milliseconds silence{0};  // Silence, NoAnswer: the limit
    std::size_t max_line = 0;              // TooLong: the limit
};
// The sentence the page shows for a break: the box was reached, so the answer is said to be cut
// off (or unanswered) with its reason, never that the box cannot be reached.
std::string break_text(const Break& why);

// The "error" a stream sends when its body breaks before the answer is complete (a read error,
// a line too long or not UTF-8, a silence past the limit, the body's end), or when the box took
// the request and gave no reply: error_code "broken" and break_text. The page ends the answer
// with it instead of waiting for ever.
Json broken_stream_event(const Break& why);

// What a stop noticed in the line loop sends before the worker ends.
enum class OnStop { SendDone, Silent };

// Everything the worker owns.
struct StreamJob {
    std::string url;
    std::string token;
    std::string stream_id;
    box::BoxClient client;
    std::string body;
    std::vector<http::Header> headers;  // after Accept, before Content-Type
    ChannelPtr channel;
    StreamRegistry registry;
    CancelFlag cancel;
    LineRule rule;
    OnStop on_stop = OnStop::SendDone;
};

// The worker's whole life on the calling thread: request, failure events or the line loop,
// then the id unregistered.
void run_stream(StreamJob job);

struct StreamStart {
    std::string path{};  // under the box base URL
    Json body{};         // sent compact, keys as given
    std::vector<http::Header> headers{};
    LineRule rule{};
    OnStop on_stop = OnStop::SendDone;
};

// The start procedure: token (none: "unauthorized", nothing registered), a new id registered,
// the URL, the client (failure: the id unregistered again, the client's error), one detached
// worker thread; answers the id.
Result<Json> start_stream(const box::AccessTokens& tokens, StreamRegistry registry, ChannelPtr channel,
                          StreamStart start);

}  // namespace orvik::streams

/*
 * Runs streamed answers, each on a detached thread of its own. start_stream registers an id and
 * hands a StreamJob to run_stream, which posts the request and feeds the reply's bytes to a
 * LineReader. Each complete line goes to the job's LineRule, which turns it into events on the
 * channel. When the body is over, run_stream works out whether it finished, was stopped or broke,
 * tells the page where needed, closes the channel and unregisters the id. The cancel flag is how a
 * stop reaches the running worker.
 */
#include "chat/worker.hpp"

#include <cstdlib>
#include <thread>

#include "box_store/store.hpp"
#include "chat/events.hpp"
#include "core/env.hpp"
#include "core/text.hpp"
#include "core/try.hpp"

namespace orvik::streams {
namespace {

using Clock = std::chrono::steady_clock;

bool success(long status) { return status >= 200 && status <= 299; }

}  // namespace

// ---- lines ----

LineReader::Status LineReader::too_long() {
    // The fault is kept beside the text so that run_stream can choose the matching Break kind
    // without parsing the message.
    error_ = "line longer than " + std::to_string(max_line_) + " bytes";
    fault_ = Fault::TooLong;
    return Status::Error;
}

// UTF-8 is checked on a whole line, never on a chunk, so a character split between two chunks is
// not taken for an error.
LineReader::Status LineReader::deliver(std::string_view line, const OnLine& on_line) {
    if (!text::is_valid_utf8(line)) {
        error_ = "stream did not contain valid UTF-8";
        fault_ = Fault::NotUtf8;
        return Status::Error;
    }
    return on_line(line) ? Status::More : Status::Stopped;
}

// pending_ carries the unfinished tail from one chunk to the next: "ab" and then "c\r\nd" deliver
// "abc" and leave "d" waiting. On a stop or an error the rest of the chunk is dropped.
LineReader::Status LineReader::feed(std::string_view bytes, const OnLine& on_line) {
    while (!bytes.empty()) {
        std::size_t nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            // Checked before appending, so pending_ never grows past the limit even if the line
            // break never comes.
            if (pending_.size() + bytes.size() > max_line_) return too_long();
            pending_.append(bytes);
            return Status::More;
        }
        std::string_view piece = bytes.substr(0, nl);
        bytes.remove_prefix(nl + 1);
        Status s;
        if (pending_.empty()) {
            // A line that lies wholly in this chunk is passed on as a view, without a copy. The
            // limit counts a trailing "\r" but not the "\n".
            if (piece.size() > max_line_) return too_long();
            if (piece.ends_with('\r')) piece.remove_suffix(1);
            s = deliver(piece, on_line);
        } else {
            if (pending_.size() + piece.size() > max_line_) return too_long();
            pending_.append(piece);
            std::string line = std::move(pending_);
            // A moved-from string has an unspecified value, so it is cleared before it gathers the
            // next line.
            pending_.clear();
            if (line.ends_with('\r')) line.pop_back();
            s = deliver(line, on_line);
        }
        if (s != Status::More) return s;
    }
    return Status::More;
}

// The length needs no check here, since feed has already held pending_ to the limit.
LineReader::Status LineReader::finish(const OnLine& on_line) {
    if (pending_.empty()) return Status::More;
    std::string line = std::move(pending_);
    pending_.clear();
    return deliver(line, on_line);  // a last line keeps a "\r" of its own
}

// ---- rules ----

LineRule chat_rule() {
    // The assembler keeps state between lines, so it sits in a shared_ptr that copies of the rule
    // share. Each call of chat_rule makes a new one, so streams do not mix.
    auto assembler = std::make_shared<ChatEventAssembler>();
    return [assembler](std::string_view line, Channel& channel) {
        auto e = assembler->line(line);
        if (!e) return Next::More;
        channel.send(*e);  // a page that has gone is no error
        const std::string& type = (*e)["type"].get_ref<const std::string&>();
        // Complete, unlike End, lets reading go on after the closing event; a break after it is no
        // longer reported to the page.
        return type == "done" || type == "error" ? Next::Complete : Next::More;
    };
}

// Keeps no state of its own. On the done line it sends the done event and ends the reading at
// once.
LineRule completion_rule() {
    return [](std::string_view line, Channel& channel) {
        CompletionLine c = completion_line(line);
        if (c.done) {
            channel.send(done_event());
            return Next::End;
        }
        for (const auto& e : c.events) channel.send(e);
        return Next::More;
    };
}

namespace {

// "15 seconds", "1 second", "300 ms".
std::string duration_text(std::chrono::milliseconds d) {
    // 1500 ms is not a whole number of seconds and stays "1500 ms"; 1000 gives the singular.
    auto ms = d.count();
    if (ms % 1000 != 0) return std::to_string(ms) + " ms";
    return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

// "4 MiB", "1000 bytes".
std::string size_text(std::size_t bytes) {
    // Zero is excluded because it would divide evenly and read "0 MiB". 4194304 becomes "4 MiB",
    // and one byte more is given in bytes.
    if (bytes != 0 && bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

// Silence and NoAnswer both read why.silence: for NoAnswer the caller puts the head timeout there.
// Only TooLong uses max_line.
std::string break_text(const Break& why) {
    constexpr std::string_view again = " Please try again.";
    std::string text;
    switch (why.kind) {
        case Break::Kind::Ended: text = "The answer was cut off before it was complete."; break;
        case Break::Kind::NotUtf8: text = "The answer was cut off: the box sent text that is not valid UTF-8."; break;
        case Break::Kind::TooLong:
            text = "The answer was cut off: the box sent a line longer than " + size_text(why.max_line) + ".";
            break;
        case Break::Kind::Silence:
            text = "The answer was cut off: the box sent nothing more for " + duration_text(why.silence) + ".";
            break;
        case Break::Kind::NoAnswer:
            text = "The box took the request but sent no answer within " + duration_text(why.silence) + ".";
            break;
        case Break::Kind::Closed: text = "The box closed the connection without answering."; break;
    }
    return text + std::string(again);
}

Json broken_stream_event(const Break& why) { return broken_event(break_text(why)); }

// ---- the worker ----

void run_stream(StreamJob job) {
    http::Request req;
    req.method = "POST";
    req.url = job.url;
    box::bearer_header(req, job.token);
    req.headers.push_back({"Accept", "text/event-stream"});
    for (auto& h : job.headers) req.headers.push_back(std::move(h));
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(job.body);

    Channel& channel = *job.channel;
    bool head = false;
    long status = 0;
    Clock::time_point head_at;
    std::string error_body;  // a failed status: the start of its body
    bool error_body_late = false;
    LineReader reader;
    // None means that neither a line nor the reader ended the stream, so the transport's result
    // and `complete` decide what happened.
    enum class End { None, Stopped, Finished, BadLine } end = End::None;
    bool complete = false;  // the box has closed the answer; what follows may break quietly

    // A stop is noticed when the next line arrives, and that line is then not passed to the rule.
    // Returning false makes the reader report Stopped.
    auto on_line = [&](std::string_view line) {
        // The flag is looked at before the line.
        if (job.cancel->load(std::memory_order_relaxed)) {
            end = End::Stopped;
            return false;
        }
        switch (job.rule(line, channel)) {
            case Next::More: break;
            case Next::Complete: complete = true; break;
            case Next::End: end = End::Finished; return false;
        }
        return true;
    };
    auto on_head = [&](long st, const std::vector<http::Header>&) {
        head = true;
        status = st;
        // Starts the clock for reading the body of a failed status.
        head_at = Clock::now();
        return true;
    };
    auto on_data = [&](std::string_view chunk) {
        if (!success(status)) {
            // The time is only compared when a chunk arrives. A late body is marked and later
            // reported as empty.
            if (Clock::now() - head_at > kErrorBodyTime) {
                error_body_late = true;
                return false;
            }
            // The min keeps the unsigned subtraction from wrapping. With kMaxQuotedText bytes
            // already held, the room is 4: a 10-byte chunk adds 4 bytes and ends the reading.
            std::size_t room = text::kMaxQuotedText + 4 - std::min(error_body.size(), text::kMaxQuotedText + 4);
            error_body.append(chunk.substr(0, room));
            return chunk.size() < room;
        }
        LineReader::Status s = reader.feed(chunk, on_line);
        // For Stopped, on_line has already set `end` to Stopped or Finished, so only the error is
        // recorded here.
        if (s == LineReader::Status::Error) end = End::BadLine;
        return s == LineReader::Status::More;
    };

    auto result = http::send_streaming(job.client.config, req, on_head, on_data);

    const auto silence = job.client.config.idle_timeout;
    // No head means no status to report, so the transport's result alone picks the event. The
    // order matters: error() may only be read once `result` is known to hold an error.
    if (!head) {
        // Only a request that never reached the box is a failure to reach it.
        if (result)
            channel.send(transport_error_event("no reply"));
        else if (!result.error().reached)
            channel.send(transport_error_event(result.error().message));
        else if (result.error().timed_out)
            channel.send(broken_stream_event(Break{Break::Kind::NoAnswer, job.client.config.head_timeout}));
        else
            channel.send(broken_stream_event(Break{Break::Kind::Closed}));
    } else if (!success(status)) {
        // The body as text; one that could not be read, or a page of markup (a proxy's), counts
        // as empty.
        bool unreadable = error_body_late || !result || box::is_markup(error_body);
        channel.send(upstream_error_event(status, unreadable ? "" : text::utf8_lossy_bounded(error_body)));
    } else {
        // Only a body that ended normally has its tail read as a line; after a broken transfer the
        // tail may be half a line. finish runs on_line, so this step can still change `end` and
        // `complete`.
        if (end == End::None && result) {
            // The end of the body: its last line, if it has no line break.
            if (reader.finish(on_line) == LineReader::Status::Error) end = End::BadLine;
        }
        // A stop is a stop however the body then ends: broken, or ended with no further line
        // before the answer was complete.
        bool cut_short = end == End::BadLine || (end == End::None && (!result || !complete));
        // Say the user stops while the box is silent and the connection then times out: no line
        // came to notice the flag, so `end` is still None. Checking the flag here turns that into
        // a stop and not a broken answer.
        if (cut_short && job.cancel->load(std::memory_order_relaxed)) end = End::Stopped;
        if (end == End::Stopped && job.on_stop == OnStop::SendDone) channel.send(done_event());
        // Broken before the answer was complete: the page is told why.
        if (end == End::BadLine && !complete) {
            bool too_long = reader.fault() == LineReader::Fault::TooLong;
            channel.send(broken_stream_event(
                Break{too_long ? Break::Kind::TooLong : Break::Kind::NotUtf8, {}, reader.max_line()}));
        }
        if (end == End::None && !complete) {
            // A timeout is told as silence; another transport error, or a body that simply ended
            // too early, is told as cut off.
            bool silent = !result && result.error().timed_out;
            channel.send(broken_stream_event(silent ? Break{Break::Kind::Silence, silence} : Break{Break::Kind::Ended}));
        }
    }
    channel.close();  // nothing follows: the page lets the channel go
    // Does nothing when a stop has already removed the id.
    job.registry.unregister_stream(job.stream_id);
}

// Everything that can fail before the thread starts is reported as this call's error; later
// failures reach the page as events on the channel. Events may be sent before the id is returned,
// as the worker does not wait for this call.
Result<Json> start_stream(const box::AccessTokens& tokens, StreamRegistry registry, ChannelPtr channel,
                          StreamStart start) {
    std::string token = TRY(box::require_access_token(tokens));
    std::string body = dump_compact(start.body);
    std::string id = new_stream_id();
    // Registered before the thread starts. Otherwise a quick worker could unregister first, and
    // the entry added after it would stay in the map. Each failure below must therefore remove the
    // id again.
    CancelFlag cancel = registry.register_stream(id);
    std::string url = box::box_base_url() + start.path;
    auto client = box::box_client();
    if (!client) {
        registry.unregister_stream(id);
        return std::unexpected(client.error());
    }
#ifdef ORVIK_TEST_BUILD
    // Tests drive the box's silence past a short limit instead of waiting the real one out.
    if (auto idle = env::get("ORVIK_TEST_STREAM_IDLE_MS"))
        client->config.idle_timeout = std::chrono::milliseconds(std::strtoul(idle->c_str(), nullptr, 10));
#endif
    // Filled by position, so the values must follow the member order of StreamJob. The id is
    // copied and not moved because it is needed again below.
    StreamJob job{std::move(url),     std::move(token),         id,
                  std::move(*client), std::move(body),          std::move(start.headers),
                  std::move(channel), registry,                 std::move(cancel),
                  std::move(start.rule), start.on_stop};
    try {
        // The thread is never joined, so the job owns its data. std::thread throws system_error
        // when no thread can be started, and then no worker is left to unregister the id.
        std::thread(run_stream, std::move(job)).detach();
    } catch (const std::system_error& e) {
        registry.unregister_stream(id);
        return fail("internal_error", std::string("Could not start the stream: ") + e.what());
    }
    return Json(id);
}

}  // namespace orvik::streams

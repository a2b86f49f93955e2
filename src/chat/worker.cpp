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

LineReader::Status LineReader::deliver(std::string_view line, const OnLine& on_line) {
    if (!text::is_valid_utf8(line)) {
        error_ = "stream did not contain valid UTF-8";
        return Status::Error;
    }
    return on_line(line) ? Status::More : Status::Stopped;
}

LineReader::Status LineReader::feed(std::string_view bytes, const OnLine& on_line) {
    while (!bytes.empty()) {
        std::size_t nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            if (pending_.size() + bytes.size() > max_line_) {
                error_ = "line longer than " + std::to_string(max_line_) + " bytes";
                return Status::Error;
            }
            pending_.append(bytes);
            return Status::More;
        }
        std::string_view piece = bytes.substr(0, nl);
        bytes.remove_prefix(nl + 1);
        Status s;
        if (pending_.empty()) {
            if (piece.size() > max_line_) {
                error_ = "line longer than " + std::to_string(max_line_) + " bytes";
                return Status::Error;
            }
            if (piece.ends_with('\r')) piece.remove_suffix(1);
            s = deliver(piece, on_line);
        } else {
            if (pending_.size() + piece.size() > max_line_) {
                error_ = "line longer than " + std::to_string(max_line_) + " bytes";
                return Status::Error;
            }
            pending_.append(piece);
            std::string line = std::move(pending_);
            pending_.clear();
            if (line.ends_with('\r')) line.pop_back();
            s = deliver(line, on_line);
        }
        if (s != Status::More) return s;
    }
    return Status::More;
}

LineReader::Status LineReader::finish(const OnLine& on_line) {
    if (pending_.empty()) return Status::More;
    std::string line = std::move(pending_);
    pending_.clear();
    return deliver(line, on_line);  // a last line keeps a "\r" of its own
}

// ---- rules ----

LineRule chat_rule() {
    auto assembler = std::make_shared<ChatEventAssembler>();
    return [assembler](std::string_view line, Channel& channel) {
        auto e = assembler->line(line);
        if (!e) return Next::More;
        channel.send(*e);  // a page that has gone is no error
        const std::string& type = (*e)["type"].get_ref<const std::string&>();
        return type == "done" || type == "error" ? Next::Complete : Next::More;
    };
}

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

Json broken_stream_event(std::string_view reason) { return transport_error_event(reason); }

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
    enum class End { None, Stopped, Finished, BadLine } end = End::None;
    bool complete = false;  // the box has closed the answer; what follows may break quietly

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
        head_at = Clock::now();
        return true;
    };
    auto on_data = [&](std::string_view chunk) {
        if (!success(status)) {
            if (Clock::now() - head_at > kErrorBodyTime) {
                error_body_late = true;
                return false;
            }
            std::size_t room = text::kMaxQuotedText + 4 - std::min(error_body.size(), text::kMaxQuotedText + 4);
            error_body.append(chunk.substr(0, room));
            return chunk.size() < room;
        }
        LineReader::Status s = reader.feed(chunk, on_line);
        if (s == LineReader::Status::Error) end = End::BadLine;
        return s == LineReader::Status::More;
    };

    auto result = http::send_streaming(job.client.config, req, on_head, on_data);

    if (!head) {
        channel.send(transport_error_event(result ? std::string("no reply") : result.error().message));
    } else if (!success(status)) {
        // The body as text; one that could not be read counts as empty.
        bool unreadable = error_body_late || !result;
        channel.send(upstream_error_event(status, unreadable ? "" : text::utf8_lossy_bounded(error_body)));
    } else {
        if (end == End::None && result) {
            // The end of the body: its last line, if it has no line break.
            if (reader.finish(on_line) == LineReader::Status::Error) end = End::BadLine;
        }
        // A stop is a stop however the body then ends: broken, or ended with no further line
        // before the answer was complete.
        bool cut_short = end == End::BadLine || (end == End::None && (!result || !complete));
        if (cut_short && job.cancel->load(std::memory_order_relaxed)) end = End::Stopped;
        if (end == End::Stopped && job.on_stop == OnStop::SendDone) channel.send(done_event());
        // Broken before the answer was complete: the page is told why.
        if (end == End::BadLine && !complete) channel.send(broken_stream_event(reader.error()));
        if (end == End::None && !complete)
            channel.send(broken_stream_event(result ? std::string("the box ended the answer before it was complete")
                                                    : result.error().message));
    }
    channel.close();  // nothing follows: the page lets the channel go
    job.registry.unregister_stream(job.stream_id);
}

Result<Json> start_stream(const box::AccessTokens& tokens, StreamRegistry registry, ChannelPtr channel,
                          StreamStart start) {
    std::string token = TRY(box::require_access_token(tokens));
    std::string body = dump_compact(start.body);
    std::string id = new_stream_id();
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
    StreamJob job{std::move(url),     std::move(token),         id,
                  std::move(*client), std::move(body),          std::move(start.headers),
                  std::move(channel), registry,                 std::move(cancel),
                  std::move(start.rule), start.on_stop};
    try {
        std::thread(run_stream, std::move(job)).detach();
    } catch (const std::system_error& e) {
        registry.unregister_stream(id);
        return fail("internal_error", std::string("Could not start the stream: ") + e.what());
    }
    return Json(id);
}

}  // namespace orvik::streams

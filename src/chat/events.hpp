#pragma once
// Stream events for the page (ChatStreamEvent: one JSON object with `type`, keys ascending) and
// the two line rules that make them from the box's server-sent events.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orvik::streams {

// {"type":"done"}
Json done_event();
// {"error":"Request failed: {}","error_code":"transport","type":"error"}
Json transport_error_event(std::string_view client_text);
// {"error":"{sentence}","error_code":"broken","type":"error"}: the box was reached and its
// answer broke off (or never came), in a sentence for the user.
Json broken_event(std::string_view sentence);
// {"error":"HTTP {status} {reason}: {body}","error_code":"upstream_error","type":"error"}
Json upstream_error_event(long status, std::string_view body);
// The standard reason phrase of a status, or "<unknown status code>".
std::string_view reason_phrase(long status);

// The kinds of event a stream sends the page, the source of the page's event types
// (tools/orvik-manifest): each kind's `type`, its fields with their type on the page.
struct EventField {
    std::string_view key;
    std::string_view type;  // the page's type of the value
    bool optional = false;  // may be left out
};
struct EventKind {
    std::string_view type;
    std::vector<EventField> fields;
    bool open = false;  // the box's other members come with it, as it sent them (unnamed on the page)
};
// The chat stream: the box's named events with the box's fields, and done and error.
const std::vector<EventKind>& chat_stream_events();
// The completion streams (incognito and playground): chunks read by chunk_to_events, done, error.
const std::vector<EventKind>& completion_stream_events();
// True when `event` is an object of one of the kinds: its `type`, every field that is not
// optional, no other fields unless the kind is open, and strings where the kind says string.
bool fits_event(const Json& event, const std::vector<EventKind>& kinds);

// True for the names the chat stream forwards: start, stream, reasoning, tool_start, tool_end,
// tool_blocked, end, done, error (exact case).
bool is_chat_event_name(std::string_view name);

// The chat stream's rule: "event: " sets the name, "data: " the data (each replacing an
// earlier one, repeated prefixes removed, trimmed), other lines are ignored, and an empty line
// completes the event: a known name with data that is a JSON object gives that object with
// its `type` set to the name. Everything else is dropped quietly.
class ChatEventAssembler {
public:
    // The event the line completes, if any.
    std::optional<Json> line(std::string_view line);

private:
    std::string name_;
    std::string data_;
};

// The completion-stream rule for one line: a "data: " line's payload (trimmed) is "[DONE]"
// (`done`), or a JSON chunk whose events are given; every other line gives nothing.
struct CompletionLine {
    bool done = false;
    std::vector<Json> events;
};
CompletionLine completion_line(std::string_view line);

// The events of one parsed completion chunk: a tool notice under "orvik_tool" (at most one
// event), else a reasoning and a content event per choice's delta, in that order.
std::vector<Json> chunk_to_events(const Json& chunk);

}  // namespace orvik::streams

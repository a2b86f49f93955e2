/*
 * Turns the box's server-sent event lines into JSON events for the page and holds the tables those
 * events are checked against. The chat stream is read by ChatEventAssembler, which keeps a name
 * and data between lines until an empty line; completion_line keeps nothing and reads one line at
 * a time, leaving the chunk to chunk_to_events. Input that cannot be read gives no event rather
 * than an error on both paths. The same tables serve fits_event, and the chat one also decides
 * which names the assembler forwards.
 */
#include "chat/events.hpp"

#include <array>
#include <utility>

#include "core/text.hpp"
#include "box_transport/signed.hpp"

namespace orvik::streams {
namespace {

// White space trimmed at both ends (Unicode white space, as box texts may carry it).
std::string trimmed(std::string_view s) { return text::trim_unicode(s); }

// The text after `prefix` and any copies of it directly following, trimmed.
std::string after_prefixes(std::string_view line, std::string_view prefix) {
    while (line.starts_with(prefix)) line.remove_prefix(prefix.size());
    // The prefix includes its space: "data: data: x" gives x, but with two spaces after the first
    // colon the second prefix stays in the text.
    return trimmed(line);
}

Json event(Json object) { return box::sorted_keys(std::move(object)); }

// A tool notice's fields under "orvik_tool" and their names in the event, copied as they came.
constexpr std::pair<std::string_view, std::string_view> kToolFields[] = {
    {"call_id", "tool_call_id"}, {"name", "tool_name"}, {"duration_seconds", "duration_seconds"},
    {"detail", "detail"}, {"sources", "sources"}};

// Built from kToolFields, which chunk_to_events also copies by, so the fields sent and the fields
// fits_event accepts stay the same set.
std::vector<EventField> tool_fields() {
    std::vector<EventField> out;
    for (const auto& [_, to] : kToolFields) out.push_back({to, "unknown", true});
    return out;
}

}  // namespace

// All kinds here are open with optional fields of type unknown, so fits_event checks only the type
// of such an event. Adding a kind also makes the assembler forward it, through is_chat_event_name.
const std::vector<EventKind>& chat_stream_events() {
    // The box's members the page reads, each as the box sent it (or left it out): the page
    // checks their values; the box's other members come along unnamed.
    auto box = [](std::initializer_list<std::string_view> keys) {
        std::vector<EventField> out;
        for (auto key : keys) out.push_back({key, "unknown", true});
        return out;
    };
    static const std::vector<EventKind> kinds = {
        {"start", box({"message_id"}), true},
        {"stream", box({"content", "message_id"}), true},
        {"reasoning", box({"message_id", "reasoning_content"}), true},
        {"tool_start", box({"content_offset", "message_id", "tool_call_id", "tool_name"}), true},
        {"tool_end", box({"detail", "duration_seconds", "message_id", "sources", "tool_call_id"}), true},
        {"tool_blocked", box({"message_id", "tool_name"}), true},
        {"end", box({"message_id"}), true},
        {"done", box({"message_id"}), true},
        {"error", box({"error", "error_code"}), true},
    };
    return kinds;
}

// These kinds are closed, since their events are built here member by member: a done event with a
// second member does not fit. The error_code union describes the value for the page; fits_event
// tests only that the member is there.
const std::vector<EventKind>& completion_stream_events() {
    static const std::vector<EventKind> kinds = {
        {"reasoning", {{"reasoning_content", "string"}}},
        {"stream", {{"content", "string"}}},
        {"tool_start", tool_fields()},
        {"tool_end", tool_fields()},
        {"done", {}},
        {"error", {{"error", "string"}, {"error_code", R"("transport" | "broken" | "upstream_error")"}}},
    };
    return kinds;
}

bool fits_event(const Json& event, const std::vector<EventKind>& kinds) {
    if (!event.is_object()) return false;
    auto type = event.find("type");
    if (type == event.end() || !type->is_string()) return false;
    for (const auto& kind : kinds) {
        if (kind.type != type->get_ref<const std::string&>()) continue;
        for (const auto& f : kind.fields) {
            auto v = event.find(std::string(f.key));
            // A missing field is a misfit only when it is required, and a present one only when
            // the kind says string and the value is not one; other page types are not checked.
            if (v == event.end()) {
                if (!f.optional) return false;
            } else if (f.type == "string" && !v->is_string()) {
                return false;
            }
        }
        if (kind.open) return true;
        for (const auto& [key, _] : event.items()) {
            if (key == "type") continue;
            bool known = false;
            for (const auto& f : kind.fields) known = known || f.key == key;
            if (!known) return false;
        }
        return true;
    }
    return false;
}

Json done_event() { return Json{{"type", "done"}}; }

Json transport_error_event(std::string_view client_text) {
    return event(Json{{"type", "error"}, {"error_code", "transport"}, {"error", "Request failed: " + std::string(client_text)}});
}

Json broken_event(std::string_view sentence) {
    return event(Json{{"type", "error"}, {"error_code", "broken"}, {"error", std::string(sentence)}});
}

Json upstream_error_event(long status, std::string_view body) {
    std::string text = "HTTP " + std::to_string(status) + " " + std::string(reason_phrase(status)) + ": " + std::string(body);
    return event(Json{{"type", "error"}, {"error_code", "upstream_error"}, {"error", std::move(text)}});
}

// The views point at static text and stay valid. A status absent from the table, such as 306 or
// 599, gives the fallback, so upstream_error_event has words for any number.
std::string_view reason_phrase(long status) {
    static constexpr std::pair<long, std::string_view> kPhrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
        {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
        {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : kPhrases)
        if (code == status) return phrase;
    return "<unknown status code>";
}

bool is_chat_event_name(std::string_view name) {
    for (const auto& kind : chat_stream_events())
        if (kind.type == name) return true;
    return false;
}

// Expects the line without its ending: a leftover carriage return would make a blank line
// non-empty and the event would not complete.
std::optional<Json> ChatEventAssembler::line(std::string_view line) {
    if (line.starts_with("event: ")) {
        name_ = after_prefixes(line, "event: ");
        return std::nullopt;
    }
    if (line.starts_with("data: ")) {
        data_ = after_prefixes(line, "data: ");
        return std::nullopt;
    }
    if (!line.empty()) return std::nullopt;  // comments, id:, retry:, "event:" without the space

    // Both are taken and cleared before any check, so a dropped event leaves nothing behind:
    // "event: start", a blank line, then "data: {}" and a blank line give no event.
    std::string name = std::exchange(name_, {});
    std::string data = std::exchange(data_, {});
    if (name.empty() || data.empty()) return std::nullopt;
    auto parsed = parse_strict(data);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    if (!is_chat_event_name(name)) return std::nullopt;
    (*parsed)["type"] = name;
    return event(std::move(*parsed));
}

CompletionLine completion_line(std::string_view line) {
    CompletionLine out;
    if (line.size() < 6 || !line.starts_with("data: ")) return out;
    // Only one prefix is removed here, unlike in the chat stream. The payload is compared after
    // trimming, so spaces around [DONE] do not matter.
    std::string payload = trimmed(line.substr(6));
    if (payload == "[DONE]") {
        out.done = true;
        return out;
    }
    auto chunk = parse_strict(payload);
    // A payload that is not strict JSON looks the same to the caller as a line that is not data.
    if (!chunk) return out;
    out.events = chunk_to_events(*chunk);
    return out;
}

std::vector<Json> chunk_to_events(const Json& chunk) {
    std::vector<Json> out;
    if (chunk.is_object()) {
        auto tool = chunk.find("orvik_tool");
        if (tool != chunk.end()) {
            // Once orvik_tool is present the choices are not read, even when the notice is
            // unusable: a null there gives no events at all.
            if (!tool->is_object()) return out;
            auto ev = tool->find("event");
            if (ev == tool->end() || !ev->is_string()) return out;
            std::string type;
            if (*ev == "start")
                type = "tool_start";
            else if (*ev == "end")
                type = "tool_end";
            else
                return out;
            Json e = Json::object();
            e["type"] = type;
            // Values are copied unchecked, null included, and a missing field stays missing:
            // call_id c1 becomes tool_call_id c1.
            for (const auto& [from, to] : kToolFields) {
                auto it = tool->find(std::string(from));
                if (it != tool->end()) e[std::string(to)] = *it;
            }
            out.push_back(event(std::move(e)));
            return out;
        }
    }
    if (!chunk.is_object()) return out;
    auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array()) return out;
    // A choice that does not fit is skipped without losing the others. A delta with reasoning a
    // and content b gives a reasoning event, then a stream event; an empty delta gives none.
    for (const auto& choice : *choices) {
        if (!choice.is_object()) continue;
        auto delta = choice.find("delta");
        if (delta == choice.end() || !delta->is_object()) continue;
        auto reasoning = delta->find("reasoning_content");
        // The other spelling is tried only when reasoning_content is absent; a null or empty
        // reasoning_content is not replaced by it. Either one is sent as reasoning_content.
        if (reasoning == delta->end()) reasoning = delta->find("reasoning");
        if (reasoning != delta->end() && reasoning->is_string() && !reasoning->get_ref<const std::string&>().empty())
            out.push_back(event(Json{{"type", "reasoning"}, {"reasoning_content", *reasoning}}));
        auto content = delta->find("content");
        if (content != delta->end() && content->is_string() && !content->get_ref<const std::string&>().empty())
            out.push_back(event(Json{{"type", "stream"}, {"content", *content}}));
    }
    return out;
}

}  // namespace orvik::streams

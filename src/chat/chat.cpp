/*
 * Binds the chat commands to exchanges with the box. A binding reads its arguments first, so a bad
 * one ends the command before a Body exists, and the Body then holds its own copies for the later
 * exchange. Thread replies go through a record before they reach the page, while models,
 * completions and the account reply are passed on as JSON. An export is put together from the
 * reply's headers and decoded bytes, and capabilities turns its failures into defaults.
 */
#include "chat/chat.hpp"

#include "box_transport/bind.hpp"
#include "box_media/media_type.hpp"
#include "box_transport/typed_reply.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "core/url.hpp"
#include "lib/dispatch.hpp"

namespace orvik::box {
namespace {

CommandError parse_failure(std::string_view why) {
    return upstream_error_from("Failed to parse response: " + text::utf8_lossy_bounded(why));
}

// The 2xx body's {"data": …} (or its one-element array) read into record R and written in table
// order.
template <typename R>
Result<Json> wrapped(const http::Response& reply) {
    // The envelope is opened first and reports its own failure, so parse_failure covers only a
    // value that does not fit R.
    Json v = TRY(read_wrapped_reply(reply));
    auto record = records::read<R>(v);
    if (!record) return std::unexpected(parse_failure(record.error()));
    return records::write(*record);
}

// "?a=1&b=2" of the given pairs, form-encoded; "" when none is given.
std::string query(std::initializer_list<std::pair<const char*, std::optional<std::string>>> pairs) {
    std::string q;
    // A pair without a value is skipped, but an empty text is kept as "q=". The separator depends
    // on what is already in q, not on the pair's position: no q, cursor abc and limit 20 give
    // "?cursor=abc&limit=20". Keys are added unencoded, so they must be plain literals.
    for (const auto& [key, value] : pairs) {
        if (!value) continue;
        q += q.empty() ? "?" : "&";
        q += std::string(key) + "=" + url::form_value(*value);
    }
    return q;
}

std::optional<std::string> decimal(const std::optional<std::uint32_t>& n) {
    if (!n) return std::nullopt;
    return std::to_string(*n);
}

// Only the id goes through path_segment, and when that refuses it no request is made. The rest is
// appended as it stands, so it must be fixed text starting with "/": id t1 with "/rewind" ends in
// "/threads/t1/rewind".
Result<std::string> thread_path(const std::string& id, std::string_view rest = {}) {
    return "/v1/chat/threads/" + TRY(path_segment(id)) + std::string(rest);
}

Result<Json> list_threads(const AccessTokens& tokens, const std::optional<std::string>& q,
                          const std::optional<std::string>& cursor, std::optional<std::uint32_t> limit) {
    BoxCall call{.path = "/v1/chat/threads" + query({{"q", q}, {"cursor", cursor}, {"limit", decimal(limit)}})};
    return fetch_record<ThreadPage>(tokens, call);
}

// Shared by get, update, rewind and title, which all answer a ThreadView. The path is built while
// the call is filled in, before signed_exchange, so a refused id sends nothing. A nullopt body
// leaves the call without JSON, which differs from an empty object.
Result<Json> thread_call(const AccessTokens& tokens, std::string method, const std::string& id, std::string_view rest,
                         std::optional<Json> body) {
    BoxCall call{.method = std::move(method), .path = TRY(thread_path(id, rest)), .json = std::move(body)};
    auto reply = TRY(signed_exchange(tokens, call));
    return wrapped<ThreadView>(reply);
}

Result<Json> create_thread(const AccessTokens& tokens, const std::optional<std::string>& name) {
    Json body = Json::object();
    if (name) body["name"] = *name;
    auto reply = TRY(signed_exchange(tokens, BoxCall{.method = "POST", .path = "/v1/chat/threads", .json = body}));
    return wrapped<ThreadView>(reply);
}

Result<Json> delete_thread(const AccessTokens& tokens, const std::string& id) {
    // The reply itself is dropped: once the exchange succeeds the answer is null, and a failed
    // path or exchange returns through TRY.
    TRY(signed_exchange(tokens, BoxCall{.method = "DELETE", .path = TRY(thread_path(id)), .success_body = false}));
    return Json(nullptr);
}

Result<Json> export_thread(const AccessTokens& tokens, const std::string& id, const std::string& format) {
    std::string path = TRY(thread_path(id, "/export")) + query({{"format", format}});
    http::Response reply = TRY(signed_exchange(tokens, BoxCall{.path = path}));
    ThreadExport out;
    std::optional<std::string> type = reply.header("content-type");
    out.content_type = type && visible_ascii(*type) ? *type : "text/plain";
    std::optional<std::string> name = export_filename(reply.header("content-disposition"));
    // The made name is used only when the header gives none; a header name that reduces to ""
    // stays "". The id and format are raw here, so export_base_name must run on the result: t1 and
    // md give "thread-t1.md", while a format of a/b leaves just "b".
    out.filename = name ? *name : export_base_name("thread-" + id + "." + format);
    // Checked before decoding, so an export cut short is an error and not a shorter file.
    if (reply.body_error)
        return std::unexpected(upstream_error_from("Failed to read response: " + text::utf8_lossy_bounded(*reply.body_error)));
    // The charset is read from every Content-Type the box sent, joined as browsers join them.
    std::optional<std::string> types;
    for (const auto& h : reply.headers) {
        if (!text::ascii_iequals(h.name, "content-type")) continue;
        types = types ? *types + ", " + h.value : h.value;
    }
    out.content = decode_body(reply.body, types ? std::optional<std::string_view>(*types) : std::nullopt);
    return records::write(out);
}

Result<Json> list_messages(const AccessTokens& tokens, const std::string& thread_id,
                           const std::optional<std::string>& cursor, std::optional<std::uint32_t> limit) {
    std::string path = TRY(thread_path(thread_id, "/messages")) + query({{"cursor", cursor}, {"limit", decimal(limit)}});
    return fetch_record<MessagePage>(tokens, BoxCall{.path = path});
}

// Any JSON the box answers, passed on as it came.
Result<Json> pass_through(const AccessTokens& tokens, BoxCall call) {
    auto reply = TRY(signed_exchange(tokens, call));
    return read_json_reply(reply);
}

// Never an error: every failure gives the four flags false, and the address cache is kept.
ChatCapabilities capabilities(const AccessTokens& tokens) {
    auto token = require_access_token(tokens);
    if (!token) return {};
    auto client = build_box_client();
    if (!client) return {};
    http::Request req;
    req.url = box_base_url() + "/v1/chat/capabilities";
    bearer_header(req, *token);
    // Picks by status how much body to take: nullopt for 2xx, 0 for the rest, whose body is not
    // used because the check below turns them into defaults.
    auto reply = client->send(req, [](long status) -> std::optional<std::size_t> {
        if (status >= 200 && status <= 299) return std::nullopt;
        return 0;
    });
    if (!reply || reply->status < 200 || reply->status > 299 || reply->body_error) return {};
    auto data = read_data_envelope(reply->body);
    if (!data) return {};
    auto caps = records::read<ChatCapabilities>(*data);
    return caps ? *caps : ChatCapabilities{};
}

// From `value`: after the first "filename=", up to `end` (or the end), trimmed, outer quotes
// stripped.
std::optional<std::string> filename_param(const std::optional<std::string>& disposition, std::string_view end) {
    if (!disposition || !visible_ascii(*disposition)) return std::nullopt;
    constexpr std::string_view key = "filename=";
    std::size_t at = disposition->find(key);
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*disposition).substr(at + key.size());
    // The end is searched for only after the key, so with "filename=" as the end the first key
    // does not cut itself off. For a download, filename= "a.txt" ; size=5 is cut at the semicolon,
    // then trimmed, then unquoted to a.txt; spaces inside the quotes would stay.
    std::size_t cut = rest.find(end);
    if (cut != std::string_view::npos) rest = rest.substr(0, cut);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
    // May be empty, which means a name was given but nothing is left of it; nullopt means there
    // was none.
    return std::string(rest);
}

}  // namespace

// Walks the parts from left to right and remembers the latest usable one, so a trailing separator
// does not lose the name: a/b/./ split at / gives b. The result is a view into name and must not
// outlive it.
std::string_view last_component(std::string_view name, std::string_view separators) {
    std::string_view last;
    std::size_t i = 0;
    while (i <= name.size()) {
        std::size_t cut = name.find_first_of(separators, i);
        if (cut == std::string_view::npos) cut = name.size();
        std::string_view part = name.substr(i, cut - i);
        if (!part.empty() && part != ".") last = part;
        i = cut + 1;
    }
    return last;
}

bool visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
}

std::string export_base_name(std::string_view name) {
    // The page saves under this name: folders are dropped, "." and ".." give none.
    std::string_view last = last_component(name, "/\\");
    // last_component already skips ".", so ".." is the one folder name left to refuse: x/.. gives
    // "" and not x.
    return last == ".." ? std::string() : std::string(last);
}

std::optional<std::string> export_filename(const std::optional<std::string>& disposition) {
    auto name = filename_param(disposition, "filename=");
    if (!name) return name;
    return export_base_name(*name);
}

// The name is not reduced to its last component here, so folders in it are still present.
std::optional<std::string> download_filename(const std::optional<std::string>& disposition) {
    return filename_param(disposition, ";");
}

}  // namespace orvik::box

namespace orvik {

using namespace orvik::box;

void register_upload_commands(Dispatcher& d);

// The Body lambdas capture by value, with tokens_of called while ctx is at hand, so they do not
// refer back to the arguments or the context of the binding.
void register_chat_commands(Dispatcher& d) {
    d.bind("chat_list_threads", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto q = TRY(a.opt_text("q"));
        auto cursor = TRY(a.opt_text("cursor"));
        auto limit = TRY(a.opt_u32("limit"));
        return Body([t = tokens_of(ctx), q, cursor, limit] { return list_threads(*t, q, cursor, limit); });
    });
    d.bind("chat_get_thread", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto id = TRY(a.text("id"));
        return Body([t = tokens_of(ctx), id] { return thread_call(*t, "GET", id, {}, std::nullopt); });
    });
    d.bind("chat_create_thread", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto name = TRY(a.opt_text("name"));
        return Body([t = tokens_of(ctx), name] { return create_thread(*t, name); });
    });
    d.bind("chat_update_thread", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto id = TRY(a.text("id"));
        auto name = TRY(a.opt_text("name"));
        auto pinned = TRY(a.opt_bool("pinned"));
        // Only given members enter the body, so an omitted one is not sent as null; pinned false
        // is a given value and is sent.
        Json body = Json::object();
        if (name) body["name"] = *name;
        if (pinned) body["pinned"] = *pinned;
        return Body([t = tokens_of(ctx), id, body] { return thread_call(*t, "PUT", id, {}, body); });
    });
    d.bind("chat_delete_thread", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto id = TRY(a.text("id"));
        return Body([t = tokens_of(ctx), id] { return delete_thread(*t, id); });
    });
    d.bind("chat_rewind", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto id = TRY(a.text("id"));
        auto to = TRY(a.i64("toIndex"));
        return Body([t = tokens_of(ctx), id, to] {
            return thread_call(*t, "POST", id, "/rewind", Json{{"to_index", to}});
        });
    });
    d.bind("chat_generate_title", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto id = TRY(a.text("id"));
        return Body([t = tokens_of(ctx), id] { return thread_call(*t, "POST", id, "/generate-title", std::nullopt); });
    });
    d.bind("chat_export_thread", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto id = TRY(a.text("id"));
        auto format = TRY(a.text("format"));
        return Body([t = tokens_of(ctx), id, format] { return export_thread(*t, id, format); });
    });
    d.bind("chat_list_messages", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto thread = TRY(a.text("threadId"));
        auto cursor = TRY(a.opt_text("cursor"));
        auto limit = TRY(a.opt_u32("limit"));
        return Body([t = tokens_of(ctx), thread, cursor, limit] { return list_messages(*t, thread, cursor, limit); });
    });
    bind_signed(d, "chat_list_models",
                [](const AccessTokens& t) { return pass_through(t, BoxCall{.path = "/v1/models"}); });
    d.bind("chat_completions", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto body = TRY(a.json("body"));
        return Body([t = tokens_of(ctx), body = std::move(body)] {
            return pass_through(*t, BoxCall{.method = "POST", .path = "/v1/chat/completions", .json = body});
        });
    });
    bind_signed(d, "chat_me", [](const AccessTokens& t) { return pass_through(t, BoxCall{.path = "/v1/me"}); });
    // capabilities gives a plain record and not a Result, so a failed exchange does not fail this
    // command.
    bind_signed(d, "chat_capabilities",
                [](const AccessTokens& t) -> Result<Json> { return records::write(capabilities(t)); });
    register_upload_commands(d);
}

}  // namespace orvik

#include "shell/bridge.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/page_json.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "runtime/pool.hpp"
#include "shell/grant.hpp"
#include "shell/invoke_key.hpp"

namespace orvik::shell {

namespace {

bool on_origin(std::string_view uri, std::string_view origin) {
    return uri == origin || (uri.starts_with(origin) && uri.substr(origin.size()).starts_with('/'));
}

}  // namespace

std::string envelope_text(const Reply& reply) {
    try {
        std::string out = reply.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
        append_compact(out, reply.value);  // written in place: a large value is not copied again
        out.push_back('}');
        return out;
    } catch (...) {
        return R"({"ok":false,"error":"reply is not valid JSON"})";
    }
}

std::string bridge_script(std::string_view key, std::string_view origin, std::string_view poster) {
    return "(function(){if(window.top!==window||location.origin!==" + dump_compact(Json(origin)) + ")return;"
           "var post=" +
           std::string(poster) +
           ",large={};window.__ORVIK_IPC__={key:" + dump_compact(Json(key)) +
           ",post:function(message){return post.postMessage(message).then(function(r){"
           "if(typeof r!=='number')return r;"
           "if(r in large){var t=large[r];delete large[r];return t;}"
           "return new Promise(function(resolve){large[r]=resolve;});});},"
           // A large answer comes by a call of its own under the number the reply names, before
           // or after the reply.
           "answer:function(id,text){var w=large[id];"
           "if(typeof w==='function'){delete large[id];w(text);}else large[id]=text;},"
           "pending:[],deliver:function(batch){this.pending.push(batch);}};"
           // The page marks its own title bar: dragging it moves the window, a double click zooms; controls
           // and parts marked data-orvik-no-drag inside it stay the page's.
           "var ipc=window.__ORVIK_IPC__;"
           "document.addEventListener('mousedown',function(e){"
           "if(e.button!==0||!(e.target instanceof Element))return;"
           "if(!e.target.closest('[data-orvik-drag-region]'))return;"
           "if(e.target.closest('button,a,input,textarea,select,[role=button],[contenteditable],[data-orvik-no-drag]'))return;"
           "post.postMessage({key:ipc.key,cmd:e.detail===2?'plugin:window|internal_toggle_maximize':"
           "'plugin:window|start_dragging',args:{}});},true);})();";
}

Bridge::Bridge(std::string key, std::string origin, BridgeRoutes routes)
    : key_(std::move(key)), origin_(std::move(origin)), routes_(std::move(routes)) {}

Bridge::~Bridge() { *self_ = nullptr; }

void Bridge::handle(std::string message, std::string_view page_uri, Responder respond,
                    std::optional<std::string> beside) {
    // Only the app's own page reaches native code.
    if (!on_origin(page_uri, origin_)) return respond(rejected("invalid origin"));
    // The strict reader, as for every outside input (its depth bound included), with the page's
    // strings cut inside a character read as the page's platform reads them.
    if (message.size() < kReadOnPool) {
        auto parsed = parse_page_json(message);
        if (waiting_.empty()) return route(std::move(parsed), std::move(respond), std::move(beside));
        waiting_.push_back(std::make_shared<Inbound>(Inbound{std::move(respond), std::move(parsed), std::move(beside)}));
        return;
    }
    auto item = std::make_shared<Inbound>(Inbound{std::move(respond), std::nullopt, std::move(beside)});
    waiting_.push_back(item);
    platform::Services& platform = routes_.app.platform();
    std::weak_ptr<Bridge*> self = self_;
    auto read = [item, self, &platform, text = std::move(message)]() mutable {
        auto parsed = parse_page_json(text);
        std::string().swap(text);  // the tree holds what it needs; the text goes before the wait
        platform.post_to_main([item, self, parsed = std::make_shared<decltype(parsed)>(std::move(parsed))]() mutable {
            item->parsed = std::move(*parsed);
            if (auto bridge = self.lock(); bridge && *bridge) (*bridge)->route_waiting();
        });
    };
    if (!runtime::BlockingPool::instance().submit(std::move(read))) {
        item->parsed = std::unexpected(std::string("the app is closing"));
        route_waiting();
    }
}

void Bridge::route_waiting() {
    while (!waiting_.empty() && waiting_.front()->parsed) {
        std::shared_ptr<Inbound> item = std::move(waiting_.front());
        waiting_.pop_front();
        route(std::move(*item->parsed), std::move(item->respond), std::move(item->beside));
    }
}

void Bridge::route(std::expected<Json, std::string> parsed, Responder respond, std::optional<std::string> beside) {
    if (!parsed || !parsed->is_object()) return respond(rejected("invalid invoke key"));
    Json& msg = *parsed;
    auto key = msg.find("key");
    if (key == msg.end() || !key->is_string() || !same_key(key->get_ref<const std::string&>(), key_))
        return respond(rejected("invalid invoke key"));
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) return respond(rejected("invalid invoke message"));
    std::string name = std::move(cmd->get_ref<std::string&>());
    Json args = Json::object();
    if (auto a = msg.find("args"); a != msg.end() && a->is_object()) args = std::move(*a);  // moved, never copied
    ChannelPtr channel;
    if (auto c = msg.find("channel"); c != msg.end() && c->is_number_unsigned())
        channel = routes_.hub.open_channel(c->get<std::uint64_t>());

    if (name == "plugin:bytes|put") return put_bytes(args, respond, std::move(beside));  // the bridge client's own
    if (beside) return respond(rejected("invalid invoke message"));  // a text beside goes with a piece of a file only
    if (name.starts_with("plugin:")) return route_plugin(std::move(name), std::move(args), std::move(channel), std::move(respond));
    if (std::vector<std::uint64_t> streams = take_staged(args); !streams.empty()) {
        // A stream the command did not take (it was refused first) goes with its answer.
        respond = [respond = std::move(respond), streams = std::move(streams)](Reply reply) {
            for (std::uint64_t id : streams) drop_byte_stream(id);
            respond(std::move(reply));
        };
    }
    // The application's own commands need no grant.
    Responder answer = respond;
    if (!routes_.commands || !routes_.commands(Call{name, std::move(args), std::move(channel), std::move(respond)}))
        answer(rejected(command_not_found(name)));
}

void Bridge::page_reset() {
    for (auto& [id, staged] : staged_)
        if (staged.bytes) staged.bytes->fail("the page was reloaded before the file was sent");
    staged_.clear();
}

namespace {

// A piece's bytes: its Base64 text decoded, that beside the message or that in it. The
// reader's fault names itself ("invalid Base64: ...").
std::expected<std::string, std::string> piece_bytes(const std::optional<std::string>& beside, const std::string& text) {
    auto decoded = TRY(text::base64_decode(beside ? *beside : text));
    return std::string(reinterpret_cast<const char*>(decoded.data()), decoded.size());
}

}  // namespace

void Bridge::put_bytes(const Json& args, const Responder& respond, std::optional<std::string> beside) {
    Args a("plugin:bytes|put", args);
    auto id = a.opt_u64("id");
    if (refused(id, respond)) return;
    if (!*id) return respond(rejected(a.invalid("id", "expected an id")));
    auto abort = a.opt_text("abort");
    if (refused(abort, respond)) return;
    if (*abort) {
        // The page could not read the rest of the file.
        if (auto it = staged_.find(**id); it != staged_.end()) {
            if (it->second.bytes) it->second.bytes->fail("the file could not be read: " + **abort);
            staged_.erase(it);
        }
        return respond(resolved());
    }
    auto total = a.opt_u64("total");
    if (refused(total, respond)) return;
    auto stream = a.opt_bool("stream");
    if (refused(stream, respond)) return;
    auto size = a.opt_u64("size");
    if (refused(size, respond)) return;
    const Json* text = args.contains("text") ? &args["text"] : nullptr;
    if (!beside && (!text || !text->is_string()))
        return respond(rejected(a.invalid("text", "expected an id and a text")));
    static const std::string kNone;
    const std::string& piece = text && text->is_string() ? text->get_ref<const std::string&>() : kNone;

    auto [it, first] = staged_.try_emplace(**id);
    Staged& staged = it->second;
    if (first && stream->value_or(false)) {
        if (!*size || **size > kMaxStagedText / 4 * 3)
            return staged_.erase(it), respond(rejected(a.invalid("size", "expected the file's size, at most 384 MiB")));
        staged.stream = true;
        staged.size = **size;
    }
    if (!staged.stream) {
        if (beside) {
            staged_.erase(it);
            return respond(rejected(a.invalid("text", "expected an id and a text")));
        }
        if (staged.text.size() + piece.size() > kMaxStagedText) {
            staged_.erase(it);
            return respond(rejected(a.invalid("text", "more than the largest file the app takes")));
        }
        // Room for the whole text at once: appending never copies what came before.
        if (staged.text.empty() && *total) staged.text.reserve(std::min<std::uint64_t>(**total, kMaxStagedText));
        staged.text += piece;
        return respond(resolved());
    }
    if (staged.bytes && staged.bytes.use_count() == 1) {  // its command has ended (it failed or was refused)
        staged_.erase(it);
        return respond(rejected(a.invalid("id", "the upload of this file has ended")));
    }
    auto got = piece_bytes(beside, piece);
    std::optional<std::string> fault;
    if (!got) fault = got.error();
    else if (staged.bytes && !staged.bytes->append(*got)) fault = "more bytes than the file's size";
    else if (!staged.bytes && got->size() > staged.size - staged.early.size()) fault = "more bytes than the file's size";
    if (fault) {
        if (staged.bytes) staged.bytes->fail("the file's bytes were not valid: " + *fault);
        staged_.erase(it);
        return respond(rejected(a.invalid("text", *fault)));
    }
    if (!staged.bytes) {
        // Before its command: kept until the command names the file.
        if (staged.early.empty()) staged.early.reserve(staged.size);
        staged.early += *got;
    } else if (staged.bytes->complete()) {
        staged_.erase(it);
    }
    respond(resolved());
}

std::vector<std::uint64_t> Bridge::take_staged(Json& args) {
    std::vector<std::uint64_t> streams;
    if (staged_.empty() || !args.is_object()) return streams;
    for (auto member = args.begin(); member != args.end(); ++member) {
        Json& value = member.value();
        if (!value.is_object() || value.size() != 1 || !value.contains("$bytes") || !value["$bytes"].is_number_unsigned())
            continue;
        auto it = staged_.find(value["$bytes"].get<std::uint64_t>());
        if (it == staged_.end() || it->second.bytes) continue;  // named nothing put: refused by the command's reader
        Staged& staged = it->second;
        if (!staged.stream) {
            value = Json(std::move(staged.text));
            staged_.erase(it);
            continue;
        }
        staged.bytes = std::make_shared<ByteStream>(staged.size);
        staged.bytes->append(staged.early);  // within its size: checked as each piece came
        std::string().swap(staged.early);
        std::uint64_t stream_id = register_byte_stream(staged.bytes);
        streams.push_back(stream_id);
        value = Json::object({{"$stream", stream_id}});
        if (staged.bytes->complete()) staged_.erase(it);
    }
    return streams;
}

void Bridge::route_plugin(std::string name, Json args, ChannelPtr channel, Responder respond) {
    if (name == "plugin:channel|drop") {  // the bridge client's own housekeeping
        Args a(name, args);
        auto id = a.opt_u64("id");
        if (refused(id, respond)) return;
        if (*id) routes_.hub.drop_channel(**id);
        return respond(resolved());
    }
    if (!is_granted(routes_.app.context().config.grant, routes_.window.label(), true, name))
        return respond(rejected(not_allowed_by_acl(name)));
    std::size_t bar = name.find('|');
    std::string plugin = name.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    std::string command = bar == std::string::npos ? "" : name.substr(bar + 1);
    PluginCall call{std::move(name), std::move(command), std::move(args), std::move(channel), std::move(respond)};
    if (plugin == "app") return builtin_app(call);
    if (plugin == "event") return builtin_event(call);
    if (plugin == "window") return builtin_window(call);
#ifdef ORVIK_TEST_BUILD
    if (plugin == "test") return builtin_test(call);
#endif
    for (const auto& p : routes_.plugins)
        if (p.name == plugin && p.handle) return p.handle(routes_.app, std::move(call));
    call.respond(rejected(command_not_found(call.name)));
}

void Bridge::builtin_app(const PluginCall& call) {
    const AppContext& ctx = routes_.app.context();
    const AppConfig& cfg = ctx.config;
    const std::string& c = call.command;
    if (c == "version") return call.respond(resolved(cfg.version.to_string()));
    if (c == "name") return call.respond(resolved(cfg.product_name.value_or(ctx.package.name)));
    if (c == "identifier") return call.respond(resolved(cfg.identifier));
    if (c == "shell_version") return call.respond(resolved(cfg.version.to_string()));
    if (c == "bundle_type") return call.respond(resolved(nullptr));
    if (c == "supports_multiple_windows") return call.respond(resolved(false));
    call.respond(rejected(command_not_found(call.name)));
}

void Bridge::builtin_event(const PluginCall& call) {
    const std::string& c = call.command;
    if (c != "listen" && c != "unlisten" && c != "emit" && c != "emit_to")
        return call.respond(rejected(command_not_found(call.name)));
    Args a = call.read();
    auto event = a.text("event");
    if (refused(event, call.respond)) return;
    if (event->empty()) return call.respond(rejected(a.invalid("event", "expected a non-empty string")));
    DeliveryHub& hub = routes_.hub;
    if (c == "listen") {
        // Events kept for this name go out on a later main-loop turn, after this answer.
        return call.respond(resolved(hub.listen(*event)));
    }
    if (c == "unlisten") {
        // The page's own ids are negative until the listen is answered: they match nothing.
        auto id = a.opt_i64("id");
        if (refused(id, call.respond)) return;
        if (*id && **id >= 0) hub.unlisten(*event, static_cast<std::uint64_t>(**id));
        return call.respond(resolved());
    }
    static const Json kNull = nullptr;
    auto found = a.raw().find("payload");
    const Json& payload = found == a.raw().end() ? kNull : *found;
    if (c == "emit") {
        hub.emit(*event, payload);
        return call.respond(resolved());
    }
    auto target = a.opt_text("target");
    if (refused(target, call.respond)) return;
    const std::string& label = routes_.window.label();
    if (label_matches(target->value_or(label), label)) hub.emit(*event, payload);
    call.respond(resolved());
}

void Bridge::builtin_window(const PluginCall& call) {
    platform::WebWindow& w = routes_.window;
    const std::string& c = call.command;
    auto answer = [&](Json v) { call.respond(resolved(std::move(v))); };
    if (c == "set_focus") return w.present(), answer(nullptr);
    if (c == "show") return w.show(), answer(nullptr);
    if (c == "unminimize") return w.unminimize(), answer(nullptr);
    if (c == "internal_toggle_maximize") return w.toggle_maximize(), answer(nullptr);
    if (c == "start_dragging") return w.start_dragging(), answer(nullptr);
    if (c == "set_theme") {
        // "light", "dark", or null for the desktop's own choice.
        Args a = call.read();
        auto found = a.raw().find("value");
        if (found == a.raw().end() || found->is_null()) return w.set_theme(std::nullopt), answer(nullptr);
        if (*found == "dark" || *found == "light") return w.set_theme(*found == "dark"), answer(nullptr);
        return call.respond(rejected(a.invalid("value", "expected \"light\", \"dark\" or null")));
    }
    if (c == "close") {
        answer(nullptr);
        return w.close();
    }
    if (c == "destroy") {
        answer(nullptr);
        return w.destroy();
    }
    if (c == "is_maximizable" || c == "is_minimizable" || c == "is_closable" || c == "is_enabled") return answer(true);
    if (c == "is_always_on_top") return answer(false);
    const platform::WindowState s = w.state();
    if (c == "is_fullscreen") return answer(s.fullscreen);
    if (c == "is_maximized") return answer(s.maximized);
    if (c == "is_minimized") return answer(s.minimized);
    if (c == "is_focused") return answer(s.focused);
    if (c == "is_visible") return answer(s.visible);
    if (c == "is_decorated") return answer(s.decorated);
    if (c == "is_resizable") return answer(s.resizable);
    if (c == "title") return answer(s.title);
    if (c == "scale_factor") return answer(s.scale);
    if (c == "theme") return answer(s.dark ? "dark" : "light");
    if (c == "inner_size" || c == "outer_size") {
        Json j = Json::object();
        j["width"] = s.width * s.scale;
        j["height"] = s.height * s.scale;
        return answer(std::move(j));
    }
    if (c == "inner_position" || c == "outer_position") {
        Json j = Json::object();
        j["x"] = s.x;
        j["y"] = s.y;
        return answer(std::move(j));
    }
    call.respond(rejected(command_not_found(call.name)));
}

#ifdef ORVIK_TEST_BUILD
// Test-build hooks: a worker-thread flood on a channel and its bare counterpart, an echo,
// native events, the clipboard from a worker thread, and the menu.
void Bridge::builtin_test(const PluginCall& call) {
    const std::string& c = call.command;
    Args a = call.read();
    platform::Services& services = routes_.app.platform();
    if (c == "echo") {
        auto value = a.raw().find("value");
        Json v = value == a.raw().end() ? Json(nullptr) : *value;
        auto after = a.opt_u64("afterMs");
        if (refused(after, call.respond)) return;
        if (!*after) return call.respond(resolved(std::move(v)));
        // Answered later from a worker thread, as a long command is.
        std::thread([ms = **after, v = std::move(v), respond = call.respond]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            respond(resolved(std::move(v)));
        }).detach();
        return;
    }
    if (c == "flood" || c == "bare_flood") {
        auto count = a.opt_u64("count");
        if (refused(count, call.respond)) return;
        std::uint64_t n = count->value_or(10000);
        if (c == "bare_flood") {
            // The same number of items, as one bare batched script call.
            std::string batch = "[";
            for (std::uint64_t i = 0; i < n; ++i) {
                if (i) batch += ',';
                batch += "{\"c\":0,\"m\":{\"n\":" + std::to_string(i) + "}}";
            }
            batch += "]";
            routes_.window.call_page("window.__orvikBenchBare", batch);
            return call.respond(resolved(n));
        }
        auto channel = a.channel("onEvent");
        if (refused(channel, call.respond)) return;
        std::thread([channel = *channel, n, respond = call.respond] {
            std::uint64_t sent = 0;
            Json m = Json::object();  // one message, renumbered: the channel's cost, not the builder's
            for (std::uint64_t i = 0; i < n; ++i) {
                m["n"] = i;
                if (channel->send(m)) ++sent;
            }
            respond(resolved(sent));
        }).detach();
        return;
    }
    if (c == "emit") {
        auto event = a.text("event");
        if (refused(event, call.respond)) return;
        services.emit_to_main(*event, nullptr);
        return call.respond(resolved());
    }
    if (c == "clipboard") {
        // Through the platform services from a worker thread, as command bodies use them.
        auto text = a.text("text");
        if (refused(text, call.respond)) return;
        std::thread([&services, text = *text, respond = call.respond] {
            auto w = services.clipboard_write(text);
            auto r = services.clipboard_read();
            Json out = Json::object();
            out["write"] = w.has_value();
            out["read"] = r && *r ? Json(**r) : Json(nullptr);
            respond(resolved(std::move(out)));
        }).detach();
        return;
    }
    if (c == "menu") {
        auto id = a.text("id");
        if (refused(id, call.respond)) return;
        if (routes_.menu_handler) routes_.menu_handler(routes_.app, *id);
        return call.respond(resolved());
    }
    call.respond(rejected(command_not_found(call.name)));
}
#endif

}  // namespace orvik::shell

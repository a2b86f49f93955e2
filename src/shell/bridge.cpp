/*
 * Carries calls from the page to native code and brings in the files that go with them. handle
 * checks the page's origin and parses the message, route checks the invoke key and reads the
 * fields, and the call then goes to the application's commands, a built-in or a registered
 * plug-in. Messages go on in the order they came, held in waiting_ while a large one is parsed on
 * the pool. File bytes arrive separately through file_piece and meet their call in incoming_,
 * whichever of the two comes first. The pool job touches neither queue nor map; its result is
 * posted back to the main thread.
 */
#include "shell/bridge.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "core/page_json.hpp"
#include "core/upload_times.hpp"
#include "core/text.hpp"
#include "runtime/pool.hpp"
#include "shell/grant.hpp"
#include "shell/invoke_key.hpp"

namespace orvik::shell {

namespace {

bool on_origin(std::string_view uri, std::string_view origin) {
    return uri == origin || (uri.starts_with(origin) && uri.substr(origin.size()).starts_with('/'));
}

}  // namespace

// If writing the value throws, the partial text is dropped and a fixed error envelope goes out, so
// the page still gets a reply it can parse.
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

// Gives a script expression for a function that still waits for the answer's text: 7 becomes
// answer.bind(null,"7"). The null receiver does no harm, because answer uses the closure's table
// and not "this". The number is bound as a string, the form in which the reply names it.
std::string large_answer_function(std::uint64_t number) {
    return "window.__ORVIK_IPC__.answer.bind(null,\"" + std::to_string(number) + "\")";
}

std::string bridge_script(std::string_view key, std::string_view origin, std::string_view poster,
                          std::string_view files) {
    // The script does nothing in a subframe or on another origin. The key, origin and files
    // address are written as JSON string literals, but poster is pasted in as it stands, so it
    // must be a script expression whose postMessage returns a promise. In got, character code 123
    // is "{", an envelope to be used directly; any other string is a large answer's number.
    // Whichever of the reply and the answer comes first leaves its half in "large", and the second
    // one takes it out.
    return "(function(){if(window.top!==window||location.origin!==" + dump_compact(Json(origin)) + ")return;"
           "var post=" +
           std::string(poster) +
           ",large={};"
           "function got(r){if(typeof r!=='string'||r.charCodeAt(0)===123)return r;"
           "if(r in large){var t=large[r];delete large[r];return t;}"
           "return new Promise(function(resolve){large[r]=resolve;});}"
           "window.__ORVIK_IPC__={key:" + dump_compact(Json(key)) + ",files:" + dump_compact(Json(files)) +
           ",post:function(message){return post.postMessage(message).then(got,function(e){"
           // An answer made outside the page's hand-over of a message comes as the reply's error
           // text (an envelope or a large answer's number); any other text is a failure.
           "var m=e&&e.message;if(typeof m==='string'&&/^(\\{|[0-9]+$)/.test(m))return got(m);throw e;});},"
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

// Tasks already posted to the main thread reach the bridge only through this shared pointer cell.
// Clearing it tells one that runs later, even if it keeps the cell alive, that there is no bridge
// to call.
Bridge::~Bridge() { *self_ = nullptr; }

// Takes one message from the page. Only the origin is checked here; the invoke key is inside the
// message and is checked by route once the text has been parsed. Texts of kReadOnPool bytes or
// more are parsed on the pool so that they do not hold up the main thread.
void Bridge::handle(std::string message, std::string_view page_uri, Responder respond) {
    // Only the app's own page reaches native code.
    if (!on_origin(page_uri, origin_)) return respond(rejected("invalid origin"));
    // The strict reader, as for every outside input (its depth bound included), with the page's
    // strings cut inside a character read as the page's platform reads them.
    if (message.size() < kReadOnPool) {
        auto parsed = parse_page_json(message);
        // A short message may overtake nothing. If a large message A is still being parsed when a
        // short B arrives, B is parsed at once but queued behind A, and both are routed when A is
        // ready.
        if (waiting_.empty()) return route(std::move(parsed), std::move(respond));
        waiting_.push_back(std::make_shared<Inbound>(Inbound{std::move(respond), std::move(parsed)}));
        return;
    }
    // The place in the queue is taken before the parse starts, with no result yet; that empty
    // result is what makes route_waiting stop here. The item is shared, because both the queue and
    // the job refer to it.
    auto item = std::make_shared<Inbound>(Inbound{std::move(respond), std::nullopt});
    waiting_.push_back(item);
    // The job holds the services by reference, so they must outlive it. The bridge itself is held
    // only weakly and may go first.
    platform::Services& platform = routes_.app.platform();
    std::weak_ptr<Bridge*> self = self_;
    auto read = [item, self, &platform, text = std::move(message)]() mutable {
        auto parsed = parse_page_json(text);
        std::string().swap(text);  // the tree holds what it needs; the text goes before the wait
        // The parsed tree travels in a shared pointer, so copying the posted task does not copy
        // the tree. The item is filled in on the main thread, where the queue is also read, and so
        // needs no lock.
        platform.post_to_main([item, self, parsed = std::make_shared<decltype(parsed)>(std::move(parsed))]() mutable {
            item->parsed = std::move(*parsed);
            if (auto bridge = self.lock(); bridge && *bridge) (*bridge)->route_waiting();
        });
    };
    // A refused job will never fill in its item, which would then block every message behind it.
    // The item gets an error instead, and the queue moves on.
    if (!runtime::BlockingPool::instance().submit(std::move(read))) {
        item->parsed = std::unexpected(std::string("the app is closing"));
        route_waiting();
    }
}

// Routes from the front and stops at the first message not yet parsed. With A unparsed and B
// parsed nothing goes out; once A is parsed, A and then B are routed in one pass.
void Bridge::route_waiting() {
    while (!waiting_.empty() && waiting_.front()->parsed) {
        std::shared_ptr<Inbound> item = std::move(waiting_.front());
        // The item leaves the queue before it is routed, so a command that leads back into this
        // loop finds the next message at the front and not this one again.
        waiting_.pop_front();
        route(std::move(*item->parsed), std::move(item->respond));
    }
}

void Bridge::route(std::expected<Json, std::string> parsed, Responder respond) {
    // Unreadable text and non-object messages get the same rejection as a wrong key; the parser's
    // own error text is not passed on.
    if (!parsed || !parsed->is_object()) return respond(rejected("invalid invoke key"));
    Json& msg = *parsed;
    auto key = msg.find("key");
    if (key == msg.end() || !key->is_string() || !same_key(key->get_ref<const std::string&>(), key_))
        return respond(rejected("invalid invoke key"));
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) return respond(rejected("invalid invoke message"));
    // The name is moved out of the message, so msg must not be asked for "cmd" after this line.
    std::string name = std::move(cmd->get_ref<std::string&>());
    Json args = Json::object();
    // Missing arguments, or arguments that are not an object, become an empty object, so commands
    // can look up names without checking the type first.
    if (auto a = msg.find("args"); a != msg.end() && a->is_object()) args = std::move(*a);  // moved, never copied
    ChannelPtr channel;
    // A channel that is not an unsigned number is ignored rather than rejected; the call then goes
    // on with no channel.
    if (auto c = msg.find("channel"); c != msg.end() && c->is_number_unsigned())
        channel = routes_.hub.open_channel(c->get<std::uint64_t>());
    CallFiles files;
    if (auto f = msg.find("files"); f != msg.end()) {
        // Files go with the application's own commands only.
        if (name.starts_with("plugin:")) return respond(rejected("invalid invoke message"));
        // Files are claimed before the command runs. Their bytes may still be on the way: the
        // command gets streams that fill as pieces arrive.
        auto claimed = claim_files(name, *f);
        if (!claimed) return respond(rejected(claimed.error()));
        files = std::move(*claimed);
    }

    if (!files.empty()) upload_times::mark("shell-command", name);
    if (name.starts_with("plugin:")) return route_plugin(std::move(name), std::move(args), std::move(channel), std::move(respond));
    // The application's own commands need no grant. A file the command does not read (it was
    // refused first) ends with the call: its later pieces are refused.
    Responder answer = respond;
    // The call takes over the responder, so the copy made above is what reports a name that no
    // handler took. For the same reason the name is copied into the call and not moved. A handler
    // that returns true has taken on the duty to answer.
    if (!routes_.commands ||
        !routes_.commands(Call{name, std::move(args), std::move(channel), std::move(respond), std::move(files)}))
        answer(rejected(command_not_found(name)));
}

// Failing each stream tells a command that is still reading that no more bytes will come. Files
// both claimed and complete have already left the map, so commands working on those are not
// disturbed.
void Bridge::page_reset() {
    for (auto& [id, file] : incoming_) file.stream->fail("the page was reloaded before the file was sent");
    incoming_.clear();
}

// Finds the entry for a file or makes it, for a call that names the file and for a piece of it
// alike. The first mention fixes the size, and later ones must agree. The caller passes an empty
// fault; on nullptr it holds the reason. The pointer leads into incoming_ and must not be used
// after the entry is erased.
Bridge::Incoming* Bridge::incoming(std::uint64_t id, std::uint64_t size, std::string& fault) {
    // Tested before the entry is made, so an oversized file neither gets a stream nor leaves an
    // entry behind.
    if (size > kMaxFile) {
        fault = "more than the largest file the app takes (384 MiB)";
        return nullptr;
    }
    auto [it, added] = incoming_.try_emplace(id);
    if (added) it->second.stream = std::make_shared<ByteStream>(static_cast<std::size_t>(size));
    else if (it->second.stream->size() != size) fault = "the file's size differs from its other pieces'";
    return fault.empty() ? &it->second : nullptr;
}

// Turns the message's files, argument name to {id, size}, into streams under the same names. If a
// later file is refused, the streams claimed before it are released with the partial result; the
// map is then their only owner, which file_piece takes as an ended call.
std::expected<CallFiles, std::string> Bridge::claim_files(const std::string& name, const Json& files) {
    Args reader(name, Json::object());
    if (!files.is_object()) return std::unexpected(std::string("invalid invoke message"));
    CallFiles out;
    for (auto it = files.begin(); it != files.end(); ++it) {
        const Json& f = it.value();
        // For a value that is not an object, end() only fills the variable. The test below checks
        // is_object first, so it is never compared or read.
        auto id = f.is_object() ? f.find("id") : f.end();
        auto size = f.is_object() ? f.find("size") : f.end();
        if (!f.is_object() || id == f.end() || size == f.end() || !id->is_number_unsigned() || !size->is_number_unsigned())
            return std::unexpected(reader.invalid(it.key(), "expected a file's id and size"));
        std::string fault;
        Incoming* file = incoming(id->get<std::uint64_t>(), size->get<std::uint64_t>(), fault);
        // A file belongs to one call. While its entry lives, a second claim fails the stream for
        // the first call too, since both would read the same bytes.
        if (file && file->claimed) fault = "the file was named by another call";
        if (!file || !fault.empty()) {
            if (file) {
                file->stream->fail(fault);
                incoming_.erase(id->get<std::uint64_t>());
            }
            return std::unexpected(reader.invalid(it.key(), fault));
        }
        file->claimed = true;
        out.emplace(it.key(), file->stream);
        // All bytes came before the call did, so no piece will need the entry again; the stream
        // lives on in the result.
        if (file->stream->complete()) incoming_.erase(id->get<std::uint64_t>());
    }
    return out;
}

namespace {

// "<id>/<size>/<at>" after kFilePath.
std::optional<std::array<std::uint64_t, 3>> piece_place(std::string_view path) {
    if (!path.starts_with(kFilePath)) return std::nullopt;
    path.remove_prefix(std::string_view(kFilePath).size());
    std::array<std::uint64_t, 3> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The first two numbers end at a slash and the last one takes the rest: "7/100/40" gives
        // id 7, size 100 and offset 40. A further slash would fall into the last part and fail the
        // digit test.
        std::size_t end = i + 1 < out.size() ? path.find('/') : path.size();
        // At most 19 digits are allowed, so the sum below cannot overflow: the largest,
        // 9999999999999999999, still fits in 64 bits.
        if (end == std::string_view::npos || end == 0 || end > 19) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : path.substr(0, end)) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        out[i] = v;
        // After the last part end + 1 is one past what is left, and removing more than a view
        // holds is undefined, hence the min.
        path.remove_prefix(std::min(path.size(), end + 1));
    }
    return out;
}

}  // namespace

// Takes one piece of a file, addressed by id, total size and offset. Returns nullopt when the
// piece was taken or put aside, otherwise the reason it was refused. Pieces may come out of order
// and before the call that names the file; the stream itself is filled strictly from the front.
std::optional<std::string> Bridge::file_piece(std::string_view page_uri, std::optional<std::string_view> origin,
                                              std::optional<std::string_view> key, std::string_view path,
                                              std::string bytes) {
    // The checks of a message: the app's own page (and a request made by it), the invoke key.
    if (!on_origin(page_uri, origin_) || (origin && *origin != origin_)) return "invalid origin";
    if (!key || !same_key(*key, key_)) return "invalid invoke key";
    auto place = piece_place(path);
    if (!place) return "invalid invoke message";
    auto [id, size, at] = *place;
    std::string fault;
    Incoming* file = incoming(id, size, fault);
    if (!file) {
        // A piece that contradicts a known file, such as one with another size, ends that file. A
        // file refused at its first piece has no entry, so there is nothing to fail.
        if (auto it = incoming_.find(id); it != incoming_.end()) {
            it->second.stream->fail("the file's bytes were not valid: " + fault);
            incoming_.erase(it);
        }
        return fault;
    }
    // Ends the whole file, not just this piece. The entry is gone afterwards, so "file" dangles
    // and the caller must return at once.
    auto refuse = [&](std::string why) -> std::optional<std::string> {
        file->stream->fail("the file's bytes were not valid: " + why);
        incoming_.erase(id);
        return why;
    };
    // A count of one means that only the map still holds the stream. That is also true of a file
    // not yet claimed, so the claimed flag has to be tested with it.
    if (file->claimed && file->stream.use_count() == 1) {  // its call has ended (it failed or was refused)
        incoming_.erase(id);
        return "the upload of this file has ended";
    }
    const std::size_t arrived = file->stream->arrived();
    // With size 100 and 40 bytes arrived, a piece at 30 is refused, and one at 40 may hold up to
    // 60 bytes. The min keeps the subtraction from wrapping when the offset is past the end: at
    // 120, zero bytes are left.
    if (at < arrived || bytes.size() > size - std::min<std::uint64_t>(at, size) || file->ahead.contains(at))
        return refuse("a piece out of the file's bounds or sent twice");
    if (at > arrived) {
        // Limits the memory held by pieces that cannot be passed on yet. Bytes already handed to
        // the stream do not count.
        if (file->ahead_bytes + bytes.size() > kMaxAhead) return refuse("too many pieces ahead of one not sent");
        file->ahead_bytes += bytes.size();
        file->ahead.emplace(at, std::move(bytes));
        if (upload_times::on()) upload_times::mark("shell-piece-ahead", std::to_string(at));
        return std::nullopt;
    }
    file->stream->adopt(std::move(bytes));
    if (upload_times::on()) upload_times::mark("shell-piece-taken", std::to_string(at));
    // The pieces that waited for this one.
    for (auto next = file->ahead.begin(); next != file->ahead.end() && next->first == file->stream->arrived();
         next = file->ahead.erase(next)) {
        // The size is taken off before the move empties the string. If pieces at 40 and 70 of a
        // 100-byte file wait for the one at 0, its 40 bytes let the one at 40 follow, and then the
        // one at 70.
        file->ahead_bytes -= next->second.size();
        if (!file->stream->adopt(std::move(next->second))) return refuse("a piece out of the file's bounds or sent twice");
    }
    // A complete file that no call has named yet stays in the map, so that claim_files can still
    // find it.
    if (file->claimed && file->stream->complete()) incoming_.erase(id);
    return std::nullopt;
}

// Handles the names that start with "plugin:". Two housekeeping commands are answered before the
// grant is looked at; everything after them needs a grant for this window.
void Bridge::route_plugin(std::string name, Json args, ChannelPtr channel, Responder respond) {
    if (name == "plugin:channel|drop") {  // the bridge client's own housekeeping
        Args a(name, args);
        auto id = a.opt_u64("id");
        if (refused(id, respond)) return;
        if (*id) routes_.hub.drop_channel(**id);
        return respond(resolved());
    }
    if (name == "plugin:file|abort") return abort_file(args, respond);  // the bridge client's own too
    if (!is_granted(routes_.app.context().config.grant, routes_.window.label(), true, name))
        return respond(rejected(not_allowed_by_acl(name)));
    // For "plugin:opener|open_url" the bar is at 13, so six characters from position 7 give
    // "opener". Without a bar the whole rest is the plug-in and the command is empty. Both are
    // copies, because the name itself is moved into the call below.
    std::size_t bar = name.find('|');
    std::string plugin = name.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    std::string command = bar == std::string::npos ? "" : name.substr(bar + 1);
    PluginCall call{std::move(name), std::move(command), std::move(args), std::move(channel), std::move(respond)};
    // Built-in names come first, so a registered plug-in called "app", "event" or "window" would
    // get no calls.
    if (plugin == "app") return builtin_app(call);
    if (plugin == "event") return builtin_event(call);
    if (plugin == "window") return builtin_window(call);
#ifdef ORVIK_TEST_BUILD
    if (plugin == "test") return builtin_test(call);
#endif
    // The first plug-in with this name and a handler takes the call. One without a handler is
    // passed over.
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
    // Unknown commands are turned away before the arguments are read, so they are reported as not
    // found and not as a bad event name.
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
        // Cast without the sign test, -1 would become 18446744073709551615.
        if (*id && **id >= 0) hub.unlisten(*event, static_cast<std::uint64_t>(**id));
        return call.respond(resolved());
    }
    // Static, so the payload can be a reference in both cases and a large one is not copied here.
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
    // Without a target the event goes to this window's own label. One meant for another label is
    // dropped, yet the page still gets a success.
    if (label_matches(target->value_or(label), label)) hub.emit(*event, payload);
    call.respond(resolved());
}

// The page could not read the rest of a file it sends: {id, reason}.
void Bridge::abort_file(const Json& args, const Responder& respond) {
    Args a("plugin:file|abort", args);
    auto id = a.opt_u64("id");
    if (refused(id, respond)) return;
    auto reason = a.opt_text("reason");
    if (refused(reason, respond)) return;
    if (!*id) return respond(rejected(a.missing("id")));
    // An unknown id is no error: the file may already have been completed or dropped, and there is
    // then nothing left to stop.
    if (auto it = incoming_.find(**id); it != incoming_.end()) {
        it->second.stream->fail("the file could not be read: " + reason->value_or("no reason given"));
        incoming_.erase(it);
    }
    respond(resolved());
}

void Bridge::builtin_window(const PluginCall& call) {
    platform::WebWindow& w = routes_.window;
    const std::string& c = call.command;
    auto answer = [&](Json v) { call.respond(resolved(std::move(v))); };
    // The comma runs the window action first and the answer second, within one return.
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
        // Answered before the window goes, since the page waiting for the reply may not be there
        // afterwards. The same holds for destroy.
        answer(nullptr);
        return w.close();
    }
    if (c == "destroy") {
        answer(nullptr);
        return w.destroy();
    }
    if (c == "is_maximizable" || c == "is_minimizable" || c == "is_closable" || c == "is_enabled") return answer(true);
    if (c == "is_always_on_top") return answer(false);
    // One snapshot serves the queries below. It is taken after the action commands, which do not
    // need it.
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
        // The state's size is multiplied by the scale: a width of 800 at scale 2 is reported as
        // 1600.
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
            // The thread is detached and outlives this call, so its captures are copies or moved
            // values and none refers to the call.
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
            // For a count of 2 the text is [{"c":0,"m":{"n":0}},{"c":0,"m":{"n":1}}]; a count of 0
            // gives an empty array.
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
                // Only sends that report success are counted, so an answer below the requested
                // count shows how many were not taken.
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
        // The services are captured by reference and must outlive the thread; the text and
        // responder are copies.
        std::thread([&services, text = *text, respond = call.respond] {
            auto w = services.clipboard_write(text);
            auto r = services.clipboard_read();
            Json out = Json::object();
            out["write"] = w.has_value();
            // A failed read and a clipboard without text both come out as null.
            out["read"] = r && *r ? Json(**r) : Json(nullptr);
            respond(resolved(std::move(out)));
        }).detach();
        return;
    }
    if (c == "menu") {
        auto id = a.text("id");
        if (refused(id, call.respond)) return;
        // The handler runs within this call, so its work is done before the page gets the answer.
        if (routes_.menu_handler) routes_.menu_handler(routes_.app, *id);
        return call.respond(resolved());
    }
    call.respond(rejected(command_not_found(call.name)));
}
#endif

}  // namespace orvik::shell

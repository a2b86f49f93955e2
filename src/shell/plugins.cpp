// The plug-ins registered at start-up: link opener, self-update, process, global shortcut.
// Their arguments are read with the commands' own readers, so a wrong one is refused with the
// same texts.
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "shell/self_update.hpp"

namespace orvik::shell {

using namespace std::chrono_literals;

namespace {

// Builds the refusal text for a check. Entries that are not strings are skipped, so ["a", 5, "b"]
// is shown as "a, b"; a missing or malformed updater section leaves the list blank.
std::string no_update_service(const AppContext& ctx) {
    std::string endpoints;
    auto it = ctx.config.plugins.find("updater");
    if (it != ctx.config.plugins.end() && it->is_object()) {
        auto list = it->find("endpoints");
        if (list != it->end() && list->is_array())
            for (const auto& e : *list)
                if (e.is_string()) endpoints += (endpoints.empty() ? "" : ", ") + e.get<std::string>();
    }
    return "Update checks are not available in this build (endpoints: " + endpoints + ")";
}

// Filled once by the process plug-in's attach and read by exec_self. The strings must stay alive
// and unchanged until exec, because exec_self passes pointers into them.
std::vector<std::string>& saved_argv() {
    static std::vector<std::string> v;
    return v;
}

// Replaces the running program with a new start of itself, using the saved arguments. On success
// execv does not return, so the process id stays the same and no destructors run.
[[noreturn]] void exec_self() {
    std::vector<char*> args;
    for (auto& a : saved_argv()) args.push_back(a.data());
    // execv finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    // Every inherited descriptor closes on exec, so the old web and network processes see
    // their connection end and quit.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Fallback for when close_range fails, for example on a kernel that lacks the flag.
        // Numbers that are not open make F_GETFD return -1 and are passed over; 0 to 2 stay open
        // for the new program.
        for (int fd = 3; fd < 65536; ++fd) {
            int flags = fcntl(fd, F_GETFD);
            if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    // The path the process was started from: after an update it holds the new executable,
    // while /proc/self/exe names the replaced (deleted) one.
    const std::filesystem::path& installed = update::installed_executable();
    execv(installed.empty() ? "/proc/self/exe" : installed.c_str(), args.data());
    std::_Exit(1);  // exec failed: nothing sensible is left to run
}

}  // namespace

// Opens a link through the platform. The checks run in order: command name, argument type, then
// the allow rule, so a url that the rule turns down never reaches open_uri.
Plugin opener_plugin() {
    Plugin p;
    p.name = "opener";
    p.handle = [](AppHandle& app, PluginCall call) {
        if (call.command != "open_url") return call.respond(rejected(command_not_found(call.name)));
        Args a = call.read();
        auto url = a.text("url");
        // refused is given the responder, so the handler just returns here; url may be
        // dereferenced only after this test.
        if (refused(url, call.respond)) return;
        if (!link_opener_allows(*url)) return call.respond(rejected("Not allowed to open url " + *url));
        auto r = app.platform().open_uri(*url);
        call.respond(r ? resolved() : rejected(r.error()));
    };
    return p;
}

namespace {

// The updater's settings from the configuration; nullopt for a build without an update service
// (placeholder endpoints or no key).
std::optional<update::Settings> update_settings(const AppContext& ctx) {
    auto it = ctx.config.plugins.find("updater");
    if (it == ctx.config.plugins.end() || !it->is_object()) return std::nullopt;
    update::Settings s;
    if (auto list = it->find("endpoints"); list != it->end() && list->is_array())
        for (const auto& e : *list)
            if (e.is_string()) s.endpoints.push_back(e.get<std::string>());
    if (auto key = it->find("pubkey"); key != it->end() && key->is_string()) s.pubkey = key->get<std::string>();
    if (auto ca = it->find("ca_file"); ca != it->end() && ca->is_string()) s.ca_file = ca->get<std::string>();
    bool placeholder = false;
    // One placeholder endpoint is enough to switch the updater off, even when the others are real.
    for (const auto& e : s.endpoints)
        if (e.find(update::kPlaceholderUpdateDomain) != std::string::npos) placeholder = true;
    if (s.endpoints.empty() || s.pubkey.empty() || placeholder) return std::nullopt;
    return s;
}

// What the updater knows between calls: the release the last check offered and its verified
// download. One download at a time.
struct UpdaterState {
    // Guards the three fields below, which the handler and the detached check and install threads
    // share.
    std::mutex mu;
    std::optional<update::Release> release;
    std::optional<std::filesystem::path> downloaded;
    // Set under mu before a work thread starts and cleared when it ends, whatever the outcome; it
    // covers installing as well as downloading.
    bool busy = false;
};

// Reports download progress to the page. Without a channel it does nothing. Started leaves out
// contentLength when the size is unknown, Progress falls back to 0, and other events carry only
// their name.
void send_event(const ChannelPtr& channel, std::string_view event, std::optional<std::uint64_t> value) {
    if (!channel) return;
    Json m = Json::object();
    m["event"] = std::string(event);
    if (event == "Started") {
        Json data = Json::object();
        if (value) data["contentLength"] = *value;
        m["data"] = std::move(data);
    } else if (event == "Progress") {
        m["data"] = Json{{"chunkLength", value.value_or(0)}};
    }
    channel->send(m);
}

}  // namespace

// Keeps one UpdaterState that lives as long as the handler or a running thread holds it. A check
// stores the offered release; the other commands need that release, so they are rejected until a
// check has found one.
Plugin updater_plugin() {
    auto state = std::make_shared<UpdaterState>();
    Plugin p;
    p.name = "updater";
    p.attach = [](AppHandle&) {
        // Read before anything can replace it; what killed downloads left beside it goes.
        const std::filesystem::path& installed = update::installed_executable();
        if (!installed.empty()) update::remove_stale_downloads(installed.parent_path());
    };
    p.handle = [state](AppHandle& app, PluginCall call) {
        const std::string& cmd = call.command;
        // Unknown commands are turned away before the settings are read, so they get the same
        // answer whether or not the build has an update service.
        if (cmd != "check" && cmd != "download" && cmd != "install" && cmd != "download_and_install")
            return call.respond(rejected(command_not_found(call.name)));
        auto settings = update_settings(app.context());
        // A build without an update service says so and names the endpoints it would ask, so
        // the page can tell it from an outage.
        if (!settings) {
            if (cmd == "check") return call.respond(rejected(no_update_service(app.context())));
            return call.respond(rejected("no update is available"));
        }
        std::string current = app.context().config.version.to_string();
        if (cmd == "check") {
            // The check runs on its own thread with copies of what it needs, because the call
            // returns before it ends.
            std::thread([state, settings = *settings, current, respond = call.respond] {
                Json raw;
                auto found = update::check(settings, current, &raw);
                if (!found) return respond(rejected(found.error()));
                // Locked only after update::check has returned, so a slow check does not hold up
                // other updater commands.
                std::lock_guard lk(state->mu);
                // Two layers: the outer result failed above if the check itself went wrong, while
                // an empty inner value means that no release is offered. That case also forgets
                // the earlier release, so a later download is rejected.
                if (!*found) {
                    state->release.reset();
                    return respond(resolved());
                }
                // A stored download belongs to the release at one url. A repeated check that finds
                // the same url keeps the file; a different url deletes it, so install cannot use a
                // file from the earlier offer.
                if (!state->release || state->release->url != (*found)->url) {
                    if (state->downloaded) ::unlink(state->downloaded->c_str());
                    state->downloaded.reset();
                }
                state->release = **found;
                respond(resolved(update::update_metadata(**found, raw, current)));
            }).detach();
            return;
        }
        // Held from the tests through setting busy, so two commands arriving together cannot both
        // start work.
        std::unique_lock lk(state->mu);
        if (!state->release) return call.respond(rejected("no update is available"));
        if (state->busy) return call.respond(rejected("an update is already being installed"));
        const std::filesystem::path& target = update::installed_executable();
        if (target.empty()) return call.respond(rejected("cannot tell where Orvik is installed"));
        // download gives fetch without put, install gives put without fetch, and
        // download_and_install gives both.
        bool fetch = cmd != "install";
        bool put = cmd != "download";
        if (!fetch && !state->downloaded) return call.respond(rejected("the update has not been downloaded"));
        state->busy = true;
        // Copied under the lock, since a later check may replace or reset the shared release while
        // the thread works.
        update::Release release = *state->release;
        // Released before the thread starts, as the thread takes the same mutex for its own
        // updates.
        lk.unlock();
        std::thread([state, settings = *settings, release, current, target, fetch, put, channel = call.channel,
                     respond = call.respond] {
            // Starts out as success; only a failed download or install turns it into an error.
            std::expected<void, std::string> outcome;
            std::optional<std::filesystem::path> file;
            if (fetch) {
                auto got = update::download(settings, release, current, target, [&](std::string_view e, auto v) {
                    send_event(channel, e, v);
                });
                if (got) file = *got;
                else outcome = std::unexpected(got.error());
            } else {
                std::lock_guard g(state->mu);
                // Taking the path out of the state makes this thread its sole user, so a check
                // that finds another url cannot delete the file during the install. A further
                // install needs a new download.
                file = state->downloaded;
                state->downloaded.reset();
            }
            if (outcome && put && file) outcome = update::install(*file, target);
            std::lock_guard g(state->mu);
            state->busy = false;
            if (outcome && !put && file) {
                // A second download may land on the same path; unlinking it then would delete the
                // file just fetched, so only a different old path is removed.
                if (state->downloaded && *state->downloaded != *file) ::unlink(state->downloaded->c_str());
                state->downloaded = file;
            }
            // busy is already false here, so a page that sends its next command on receiving this
            // answer is not refused for this one.
            respond(outcome ? resolved() : rejected(outcome.error()));
        }).detach();
    };
    return p;
}

// attach saves the start arguments that restart later passes to exec_self. Both commands answer
// first and act later on the main loop.
Plugin process_plugin() {
    Plugin p;
    p.name = "process";
    p.attach = [](AppHandle&) {
        (void)update::installed_executable();
        // Arguments saved earlier are kept, so attaching again does not append them twice.
        if (!saved_argv().empty()) return;
        // /proc/self/cmdline holds the arguments the process was started with.
        FILE* f = std::fopen("/proc/self/cmdline", "rb");
        if (!f) return;
        std::string cur;
        for (int c; (c = std::fgetc(f)) != EOF;) {
            // Each argument ends with a zero byte, so "app", 0, "-v", 0 gives two entries, and an
            // empty argument is kept as an empty string.
            if (c == 0) {
                saved_argv().push_back(cur);
                cur.clear();
            } else {
                cur += static_cast<char>(c);
            }
        }
        std::fclose(f);
    };
    p.handle = [](AppHandle& app, PluginCall call) {
        if (call.command == "exit") {
            Args a = call.read();
            auto code = a.opt_i64("code");
            if (refused(code, call.respond)) return;
            // A call without a code exits with 0.
            int status = static_cast<int>(code->value_or(0));
            call.respond(resolved());
            // As at quit: end without tearing down shared state under the detached threads.
            app.platform().post_to_main([status] {
                // _Exit does not flush stdio buffers, so pending output is written here first.
                std::fflush(nullptr);
                std::_Exit(status);
            }, 50ms);
            return;
        }
        if (call.command == "restart") {
            call.respond(resolved());
            // Let the answer go out, close the webviews so their processes end and store what
            // they hold, then start over in this process.
            AppHandle* a = &app;
            // The two delays set the order: webviews close after 50 ms, and the exec follows at
            // 500 ms, leaving them about 450 ms to finish.
            app.platform().post_to_main([a] { a->close_webviews(); }, 50ms);
            app.platform().post_to_main([] { exec_self(); }, 500ms);
            return;
        }
        call.respond(rejected(command_not_found(call.name)));
    };
    return p;
}

// Brings two sources of key events to one handler: the platform's new-chat shortcut, connected in
// attach, and the shortcuts a page registers through handle.
Plugin global_shortcut_plugin(ShortcutHandler handler) {
    // Shared because attach, handle and every registered callback hold it, and callbacks can fire
    // long after this function has returned.
    auto shared = std::make_shared<ShortcutHandler>(std::move(handler));
    auto fire = [shared](AppHandle& app, std::string text, bool pressed) {
        // An empty handler is allowed; the press is then not passed on.
        if (*shared)
            (*shared)(app, Shortcut{std::move(text)},
                      ShortcutEvent{pressed ? ShortcutState::Pressed : ShortcutState::Released});
    };
    Plugin p;
    p.name = "global-shortcut";
    p.attach = [fire](AppHandle& app) {
        AppHandle* a = &app;
        app.platform().set_new_chat_handler([fire, a](bool pressed) { fire(*a, "Super+Shift+L", pressed); });
    };
    p.handle = [fire](AppHandle& app, PluginCall call) {
        if (call.command != "register" && call.command != "unregister")
            return call.respond(rejected(command_not_found(call.name)));
        Args a = call.read();
        auto list = a.opt_text_list("shortcuts");
        if (refused(list, call.respond)) return;
        auto one = a.opt_text("shortcut");
        if (refused(one, call.respond)) return;
        std::vector<std::string> names = list->value_or(std::vector<std::string>{});
        // The list wins over the single name: shortcuts ["A"] with shortcut "B" handles only A,
        // and even an empty list hides B. With neither given, the loop does nothing and the call
        // succeeds.
        if (!*list && *one) names.push_back(**one);
        platform::Services& services = app.platform();
        for (const auto& name : names) {
            if (call.command == "unregister") {
                // The first failure ends the call with its error; names handled before it are not
                // rolled back.
                if (auto r = services.unregister_shortcut(name); !r) return call.respond(rejected(r.error()));
                continue;
            }
            AppHandle* target = &app;
            ChannelPtr channel = call.channel;
            // The callback outlives this call, so it holds its own copies of the name and channel.
            // The app is held by plain pointer and must outlive the registration.
            auto r = services.register_shortcut(name, [fire, target, channel, name](bool pressed) {
                if (channel) {
                    Json ev = Json::object();
                    ev["shortcut"] = name;
                    ev["state"] = pressed ? "Pressed" : "Released";
                    channel->send(ev);
                }
                // Runs with or without a channel, so the native handler hears page-registered
                // shortcuts too.
                fire(*target, name, pressed);
            });
            if (!r) return call.respond(rejected(r.error()));
        }
        call.respond(resolved());
    };
    return p;
}

}  // namespace orvik::shell

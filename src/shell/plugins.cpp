// The plug-ins registered at start-up: link opener, self-update, process, global shortcut.
// Their arguments are read with the commands' own readers, so a wrong one is refused with the
// same texts.
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "shell/app.hpp"

namespace orvik::shell {

using namespace std::chrono_literals;

namespace {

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

std::vector<std::string>& saved_argv() {
    static std::vector<std::string> v;
    return v;
}

[[noreturn]] void exec_self() {
    std::vector<char*> args;
    for (auto& a : saved_argv()) args.push_back(a.data());
    args.push_back(nullptr);
    // Every inherited descriptor closes on exec, so the old web and network processes see
    // their connection end and quit.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
            int flags = fcntl(fd, F_GETFD);
            if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    execv(n > 0 ? self : "/proc/self/exe", args.data());
    std::_Exit(1);  // exec failed: nothing sensible is left to run
}

}  // namespace

Plugin opener_plugin() {
    Plugin p;
    p.name = "opener";
    p.handle = [](AppHandle& app, PluginCall call) {
        if (call.command != "open_url") return call.respond(rejected(command_not_found(call.name)));
        Args a = call.read();
        auto url = a.text("url");
        if (refused(url, call.respond)) return;
        if (!link_opener_allows(*url)) return call.respond(rejected("Not allowed to open url " + *url));
        auto r = app.platform().open_uri(*url);
        call.respond(r ? resolved() : rejected(r.error()));
    };
    return p;
}

Plugin updater_plugin() {
    Plugin p;
    p.name = "updater";
    p.handle = [](AppHandle& app, PluginCall call) {
        // This build has no update client: a check fails and names the endpoints it would
        // ask, so the page can tell a build without an update service from an outage.
        if (call.command == "check") return call.respond(rejected(no_update_service(app.context())));
        if (call.command == "download" || call.command == "install" || call.command == "download_and_install")
            return call.respond(rejected("no update is available"));
        call.respond(rejected(command_not_found(call.name)));
    };
    return p;
}

Plugin process_plugin() {
    Plugin p;
    p.name = "process";
    p.attach = [](AppHandle&) {
        if (!saved_argv().empty()) return;
        // /proc/self/cmdline holds the arguments the process was started with.
        FILE* f = std::fopen("/proc/self/cmdline", "rb");
        if (!f) return;
        std::string cur;
        for (int c; (c = std::fgetc(f)) != EOF;) {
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
            int status = static_cast<int>(code->value_or(0));
            call.respond(resolved());
            // As at quit: end without tearing down shared state under the detached threads.
            app.platform().post_to_main([status] {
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
            app.platform().post_to_main([a] { a->close_webviews(); }, 50ms);
            app.platform().post_to_main([] { exec_self(); }, 500ms);
            return;
        }
        call.respond(rejected(command_not_found(call.name)));
    };
    return p;
}

Plugin global_shortcut_plugin(ShortcutHandler handler) {
    auto shared = std::make_shared<ShortcutHandler>(std::move(handler));
    auto fire = [shared](AppHandle& app, std::string text, bool pressed) {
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
        if (!*list && *one) names.push_back(**one);
        platform::Services& services = app.platform();
        for (const auto& name : names) {
            if (call.command == "unregister") {
                if (auto r = services.unregister_shortcut(name); !r) return call.respond(rejected(r.error()));
                continue;
            }
            AppHandle* target = &app;
            ChannelPtr channel = call.channel;
            auto r = services.register_shortcut(name, [fire, target, channel, name](bool pressed) {
                if (channel) {
                    Json ev = Json::object();
                    ev["shortcut"] = name;
                    ev["state"] = pressed ? "Pressed" : "Released";
                    channel->send(ev);
                }
                fire(*target, name, pressed);
            });
            if (!r) return call.respond(rejected(r.error()));
        }
        call.respond(resolved());
    };
    return p;
}

}  // namespace orvik::shell

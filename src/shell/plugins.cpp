// The plug-ins registered at start-up: link opener, self-update, process, global shortcut.
#include <gtk/gtk.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "platform/linux/hotkey.hpp"
#include "platform/linux/services.hpp"
#include "shell/app.hpp"

namespace orvik::shell {

namespace {

Reply reject(std::string text) { return Reply{false, Json(std::move(text))}; }
Reply ok(Json v = nullptr) { return Reply{true, std::move(v)}; }

std::string text_arg(const Json& args, const char* key) {
    return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
}

std::string no_update_service(const AppContext& ctx) {
    std::string endpoints;
    auto it = ctx.config.plugins.find("updater");
    if (it != ctx.config.plugins.end() && it->is_object() && it->contains("endpoints") &&
        (*it)["endpoints"].is_array()) {
        for (const auto& e : (*it)["endpoints"])
            if (e.is_string()) endpoints += (endpoints.empty() ? "" : ", ") + e.get<std::string>();
    }
    return "Update checks are not available in this build (endpoints: " + endpoints + ")";
}

}  // namespace

Plugin opener_plugin() {
    Plugin p;
    p.name = "opener";
    p.handle = [](AppHandle&, PluginCall call) {
        if (call.command != "open_url")
            return call.respond(reject(command_not_found("plugin:opener|" + call.command)));
        std::string url = text_arg(call.args, "url");
        if (!link_opener_allows(url)) return call.respond(reject("Not allowed to open url " + url));
        auto r = platform::gtk::open_uri(url);
        call.respond(r ? ok() : reject(r.error()));
    };
    return p;
}

Plugin updater_plugin() {
    Plugin p;
    p.name = "updater";
    p.handle = [](AppHandle& app, PluginCall call) {
        // This build has no update client: a check fails and names the endpoints it would
        // ask, so the page can tell a build without an update service from an outage.
        if (call.command == "check") return call.respond(reject(no_update_service(app.context())));
        if (call.command == "download" || call.command == "install" || call.command == "download_and_install")
            return call.respond(reject("no update is available"));
        call.respond(reject(command_not_found("plugin:updater|" + call.command)));
    };
    return p;
}

namespace {
std::vector<std::string>& saved_argv() {
    static std::vector<std::string> v;
    return v;
}
}  // namespace

Plugin process_plugin() {
    Plugin p;
    p.name = "process";
    p.attach = [](AppHandle&) {
        if (saved_argv().empty()) {
            // /proc/self/cmdline holds the arguments the process was started with.
            FILE* f = std::fopen("/proc/self/cmdline", "rb");
            if (f) {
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
            }
        }
    };
    p.handle = [](AppHandle& app, PluginCall call) {
        if (call.command == "exit") {
            int code = call.args.contains("code") && call.args["code"].is_number_integer() ? call.args["code"].get<int>() : 0;
            call.respond(ok());
            auto* c = new int(code);
            // As at quit: end without tearing down shared state under the detached threads.
            g_timeout_add(50, [](gpointer d) -> gboolean {
                std::fflush(nullptr);
                std::_Exit(*static_cast<int*>(d));
            }, c);
            return;
        }
        if (call.command == "restart") {
            call.respond(ok());
            // Let the answer go out, close the webviews so their processes end and store
            // what they hold, then start over in this process.
            AppHandle* a = &app;
            g_timeout_add(50, [](gpointer d) -> gboolean {
                static_cast<AppHandle*>(d)->close_webviews();
                return G_SOURCE_REMOVE;
            }, a);
            g_timeout_add(500, [](gpointer) -> gboolean {
                std::vector<char*> args;
                for (auto& a : saved_argv()) args.push_back(a.data());
                args.push_back(nullptr);
                // Every inherited descriptor closes on exec, so the old web and network
                // processes see their connection end and quit.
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
            }, nullptr);
            return;
        }
        call.respond(reject(command_not_found("plugin:process|" + call.command)));
    };
    return p;
}

Plugin global_shortcut_plugin(ShortcutHandler handler) {
    auto shared = std::make_shared<ShortcutHandler>(std::move(handler));
    Plugin p;
    p.name = "global-shortcut";
    p.attach = [shared](AppHandle& app) {
        auto* services = dynamic_cast<platform::gtk::GtkServices*>(&app.platform());
        if (!services) return;
        AppHandle* a = &app;
        services->set_new_chat_handler([shared, a](bool pressed) {
            Shortcut sc{0, 0, "Super+Shift+L"};
            if (*shared) (*shared)(*a, sc, ShortcutEvent{pressed ? ShortcutState::Pressed : ShortcutState::Released});
        });
    };
    p.handle = [shared](AppHandle& app, PluginCall call) {
        std::vector<std::string> names;
        if (call.args.contains("shortcuts") && call.args["shortcuts"].is_array()) {
            for (const auto& s : call.args["shortcuts"])
                if (s.is_string()) names.push_back(s.get<std::string>());
        } else if (auto one = text_arg(call.args, "shortcut"); !one.empty()) {
            names.push_back(one);
        }
        if (call.command != "register" && call.command != "unregister")
            return call.respond(reject(command_not_found("plugin:global-shortcut|" + call.command)));
        for (const auto& name : names) {
            auto acc = platform::gtk::parse_accelerator(name);
            if (!acc) return call.respond(reject("invalid shortcut " + name));
            if (call.command == "unregister") {
                if (auto r = platform::gtk::ungrab_hotkey(*acc, name); !r) return call.respond(reject(r.error()));
                continue;
            }
            ChannelPtr channel = call.channel;
            AppHandle* a = &app;
            auto r = platform::gtk::grab_hotkey(*acc, name, [shared, a, channel, name, acc = *acc](bool pressed) {
                if (channel) {
                    Json ev = Json::object();
                    ev["shortcut"] = name;
                    ev["state"] = pressed ? "Pressed" : "Released";
                    channel->send(ev);
                }
                Shortcut sc{acc.mods, acc.keysym, name};
                if (*shared) (*shared)(*a, sc, ShortcutEvent{pressed ? ShortcutState::Pressed : ShortcutState::Released});
            });
            if (!r) return call.respond(reject(r.error()));
        }
        call.respond(ok());
    };
    return p;
}

}  // namespace orvik::shell

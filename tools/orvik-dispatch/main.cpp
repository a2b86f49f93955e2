// orvik-dispatch: the app's dispatcher and command bodies without a window.
// stdin: one call per line {"id":…,"cmd":"…","args":{…}} ("onEvent":true in args opens a channel).
// stdout: {"id":…,"resolve":…} / {"id":…,"reject":…} once per call, {"id":…,"event":…} per message.
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "commands/commands.hpp"
#include "core/json.hpp"
#include "platform/headless/headless.hpp"

namespace {

using namespace orvik;
using Clock = std::chrono::steady_clock;

std::mutex out_mutex;
std::condition_variable out_cv;
std::size_t outstanding = 0;
Clock::time_point last_event = Clock::now();
bool any_channel = false;

void emit_line(const Json& line) {
    std::string text;
    append_compact(text, line, true);
    text.push_back('\n');
    std::lock_guard lock(out_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

class PrintChannel final : public Channel {
public:
    explicit PrintChannel(Json id) : id_(std::move(id)) {}
    bool send(const Json& message) override {
        Json line = Json::object();
        line["id"] = id_;
        line["event"] = message;
        emit_line(line);
        std::lock_guard lock(out_mutex);
        last_event = Clock::now();
        out_cv.notify_all();
        return true;
    }

private:
    Json id_;
};

void usage() {
    std::fprintf(stderr, "usage: orvik-dispatch [--linger MS]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    long linger_ms = 2000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--linger" && i + 1 < argc) {
            char* end = nullptr;
            linger_ms = std::strtol(argv[++i], &end, 10);
            if (!end || *end || linger_ms < 0) usage();
        } else {
            usage();
        }
    }

    std::signal(SIGPIPE, SIG_IGN);  // a peer that hangs up mid-write is an error value, not a crash

    runtime::StateRegistry state;
    install_app_state(state);
    platform::HeadlessServices platform;
    Dispatcher dispatcher(Context{state, platform});
    register_all_commands(dispatcher);

    std::ios::sync_with_stdio(false);  // a line of a file's bytes is read in blocks, not a character at a time
    std::string text;
    while (std::getline(std::cin, text)) {
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        Json id = nullptr;
        // The strict reader, as for every outside input: its depth bound keeps a deeply
        // nested line an error instead of a crash.
        auto parsed = parse_strict(text);
        // A line with a file's bytes is large: it goes once read, not when the next one comes.
        if (text.capacity() > (std::size_t{1} << 20)) std::string().swap(text);
        if (!parsed) {
            emit_line(Json{{"id", nullptr}, {"reject", "invalid call: " + parsed.error()}});
            continue;
        }
        Json call_json = std::move(*parsed);
        if (!call_json.is_object() || !call_json.contains("cmd") || !call_json["cmd"].is_string()) {
            emit_line(Json{{"id", call_json.is_object() && call_json.contains("id") ? call_json["id"] : Json(nullptr)},
                           {"reject", "invalid call: expected {\"id\",\"cmd\",\"args\"}"}});
            continue;
        }
        id = call_json.contains("id") ? call_json["id"] : Json(nullptr);
        Call call;
        call.name = call_json["cmd"].get<std::string>();
        if (call_json.contains("args")) call.args = std::move(call_json["args"]);  // moved, never copied
        if (call.args.is_object() && call.args.contains("onEvent") && call.args["onEvent"] == true) {
            call.args.erase("onEvent");
            call.on_event = std::make_shared<PrintChannel>(id);
            std::lock_guard lock(out_mutex);
            any_channel = true;
            last_event = Clock::now();
        }
        {
            std::lock_guard lock(out_mutex);
            ++outstanding;
        }
        call.respond = [id](Reply reply) {
            Json line = Json::object();
            line["id"] = id;
            line[reply.ok ? "resolve" : "reject"] = std::move(reply.value);
            emit_line(line);
            std::lock_guard lock(out_mutex);
            --outstanding;
            out_cv.notify_all();
        };
        std::string name = call.name;
        auto respond = call.respond;
        if (!dispatcher.dispatch_command(std::move(call))) respond(rejected(command_not_found(name)));
    }

    std::unique_lock lock(out_mutex);
    out_cv.wait(lock, [] { return outstanding == 0; });
    if (any_channel) {
        const auto quiet = std::chrono::milliseconds(linger_ms);
        while (Clock::now() - last_event < quiet) out_cv.wait_until(lock, last_event + quiet);
    }
    std::fflush(stdout);
    lock.unlock();
    std::_Exit(0);  // detached stream and probe threads end with the process
}

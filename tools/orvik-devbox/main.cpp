// orvik-devbox: the box double as a standalone server on loopback, and the demo box.
//
//   orvik-devbox [--https] [--port N] [--ipv6] [--script FILE] [--cn NAME] [--cert PEM --key PEM]
//                [--announce] [--demo [--https-port N]] [--min-app-version V [--enforcement warn|block]]
//
// Listens on 127.0.0.1:3000 unless --port says otherwise (the app's box address while none is
// paired). Prints its base URL on the first line of standard output and, for HTTPS, "fingerprint: HEX"
// and "not after: …"; logs every request on standard error; stops on SIGINT or SIGTERM.
// --announce also publishes the box on mDNS under its name (the --cn name), see announce.hpp.
//
// --demo: the demo box people try the app with (demo.hpp): plain HTTP on --port (3000 unless
// given) and HTTPS with a self-signed certificate on --https-port (3443 unless given), both
// answering the same accounts. Prints the HTTP URL, the HTTPS URL, "fingerprint: AB:CD:…",
// "not after: …" and then the demo accounts; e-mail codes and two-factor codes are printed
// as they are issued. With --announce the HTTPS server is the one announced.
//
// Script file: {"routes":[ROUTE, …]}, a route being
//   {"method":"POST","path":"/v1/auth/identify",            method defaults to GET
//    "status":200, "body":{…} | "text",                     a JSON body is sent compact; a string as is
//    "content_type":"…", "headers":{"Name":"value"}, "delay_ms":0,
//    "events":[{"event":"start","data":{…}|"text","delay_ms":0} | {"raw":"…","delay_ms":0}
//              | {"raw_hex":"c328"}],                      bytes as hex (not UTF-8, say)
//    "stream_end":"close"|"cut"|"hold",                     for "events"
//    "pace":"clock",                                        events due by the clock, not each
//                                                           waiting after the last was written
//    "drop":"before_head"|"mid_body", "drop_after":N,
//    "generated":{"pattern":"x","size":N|"endless",          a body made as it is sent (a huge,
//                 "piece":16384,"interval_ms":0,             endless or slow box): bytes of the
//                 "declare_length":true},                    pattern, `piece` at a time
//    "replies":[REPLY, …]}                                   a sequence, the last one repeated
// Script routes replace the defaults (GET /v1/models, GET /v1/meta/version) of the same path.
//
// --min-app-version V: the box's version record asks for app version V or newer, enforced as
// --enforcement says ("block" unless given): the app shows its out-of-date page, or its warning.
#include "announce.hpp"
#include "box_double/box_double.hpp"
#include "chat_demo.hpp"
#include "demo.hpp"

#include <cctype>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

using orvik::testing::BoxDouble;
using orvik::testing::Chunk;
using orvik::testing::Drop;
using orvik::testing::Reply;
using orvik::testing::StreamEnd;
using Json = nlohmann::ordered_json;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Bytes given as hex pairs ("c328"): what a JSON text cannot hold, such as bytes that are not UTF-8.
std::string bytes_of_hex(const std::string& hex) {
    auto nibble = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::runtime_error("raw_hex holds \"" + std::string(1, c) + "\"");
    };
    if (hex.size() % 2 != 0) throw std::runtime_error("raw_hex has an odd length");
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    return out;
}

Reply parse_reply(const Json& r) {
    Reply reply;
    reply.status = r.value("status", 200);
    if (r.contains("body")) {
        const Json& b = r["body"];
        reply.body = text_of(b);
        reply.content_type = b.is_string() ? "text/plain; charset=utf-8" : "application/json";
    }
    if (r.contains("content_type")) reply.content_type = r["content_type"].get<std::string>();
    if (r.contains("headers"))
        for (const auto& [name, value] : r["headers"].items()) reply.headers.push_back({name, value.get<std::string>()});
    reply.delay = std::chrono::milliseconds(r.value("delay_ms", 0));
    if (r.contains("events")) {
        std::vector<Chunk> chunks;
        for (const auto& e : r["events"]) {
            Chunk c;
            c.delay = std::chrono::milliseconds(e.value("delay_ms", 0));
            if (e.contains("raw"))
                c.data = e["raw"].get<std::string>();
            else if (e.contains("raw_hex"))
                c.data = bytes_of_hex(e["raw_hex"].get<std::string>());
            else if (e.contains("event"))
                c.data = orvik::testing::sse_event(e["event"].get<std::string>(), text_of(e.at("data")));
            else
                c.data = orvik::testing::sse_data(text_of(e.at("data")));
            chunks.push_back(std::move(c));
        }
        std::string end = r.value("stream_end", "close");
        StreamEnd se = end == "cut" ? StreamEnd::cut : end == "hold" ? StreamEnd::hold : StreamEnd::close;
        Reply s = Reply::sse(std::move(chunks), se);
        s.status = reply.status;
        s.delay = reply.delay;
        s.paced_by_clock = r.value("pace", "") == "clock";
        if (r.contains("content_type")) s.content_type = reply.content_type;
        for (auto& h : reply.headers) s.headers.push_back(h);
        reply = std::move(s);
    }
    if (r.contains("generated")) {
        const Json& g = r["generated"];
        orvik::testing::Generated gen;
        gen.pattern = g.value("pattern", std::string("x"));
        const Json& size = g.at("size");
        gen.size = size.is_string() && size.get<std::string>() == "endless" ? orvik::testing::kEndless
                                                                           : size.get<std::uint64_t>();
        gen.piece = g.value("piece", gen.piece);
        gen.interval = std::chrono::milliseconds(g.value("interval_ms", 0));
        gen.declare_length = g.value("declare_length", true);
        reply.generated = std::move(gen);
        if (!r.contains("content_type") && !r.contains("body")) reply.content_type = "application/json";
    }
    if (r.contains("drop")) {
        std::string d = r["drop"].get<std::string>();
        if (d == "before_head")
            reply.drop = Drop::before_head;
        else if (d == "mid_body")
            reply.drop = Drop::mid_body;
        else
            throw std::runtime_error("unknown drop \"" + d + "\"");
        reply.drop_after = r.value("drop_after", std::size_t{0});
    }
    return reply;
}

void load_script(BoxDouble& box, const std::string& path) {
    Json doc = Json::parse(read_file(path));
    for (const auto& route : doc.at("routes")) {
        std::string method = route.value("method", "GET");
        std::string p = route.at("path").get<std::string>();
        if (route.contains("replies")) {
            std::vector<Reply> replies;
            for (const auto& r : route["replies"]) replies.push_back(parse_reply(r));
            box.on_sequence(method, p, std::move(replies));
        } else {
            box.on(method, p, parse_reply(route));
        }
    }
}

// The demo box's certificate kept in `dir`: the one made at the first start, or a new one when
// none is there (or it cannot be read). The key file is the owner's alone.
orvik::testing::Certificate kept_certificate(const std::string& dir, const std::string& cn) {
    namespace fs = std::filesystem;
    fs::path cert = fs::path(dir) / "cert.pem";
    fs::path key = fs::path(dir) / "key.pem";
    if (fs::exists(cert) && fs::exists(key)) {
        try {
            return orvik::testing::certificate_from_pem(read_file(cert), read_file(key));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "orvik-devbox: the kept certificate in %s is unreadable (%s): making a new one\n",
                         dir.c_str(), e.what());
        }
    }
    auto made = orvik::testing::make_self_signed(cn, orvik::testing::CertOptions{.valid_until = std::chrono::years(5)});
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    auto write = [](const fs::path& path, const std::string& text) {
        fs::path part = path;
        part += ".part";
        int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot write " + part.string());
        bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
        ::close(fd);
        if (!ok) throw std::runtime_error("cannot write " + part.string());
        fs::rename(part, path);
    };
    write(key, made.key_pem);
    write(cert, made.cert_pem);
    return made;
}

constexpr std::uint16_t kDefaultPort = 3000;
constexpr std::uint16_t kDefaultHttpsPort = 3443;

constexpr const char* kUsage =
    "usage: orvik-devbox [--https] [--port N] [--ipv6] [--script FILE] [--cn NAME] [--cert PEM --key PEM]\n"
    "                    [--announce] [--demo [--https-port N] [--data DIR]] [--min-app-version V [--enforcement warn|block]]\n";

constexpr const char* kHelp =
    "\n"
    "A stand-in for the box's HTTP API on this computer, to try the Orvik app without a box.\n"
    "It listens on 127.0.0.1:3000, the address the app talks to while no box is paired, prints\n"
    "its base URL first (for HTTPS also the certificate's fingerprint and end date), logs every\n"
    "request on standard error, and stops on Ctrl+C.\n"
    "\n"
    "What it serves:\n"
    "  with --demo   the demo box: the connection check, the box's version and every sign-in\n"
    "                the app offers, for demo accounts it prints at start (password, e-mail code,\n"
    "                two-factor, a temporary password, an enrolment code, a directory sign-in\n"
    "                page); e-mail and two-factor codes are printed as they are issued; the\n"
    "                developer console's usage over the days, a leaderboard, API keys (two to\n"
    "                start with) and a two-factor set-up (rosa, the secret printed); a skill\n"
    "                catalogue and each account's own skills with files; MCP servers (shared,\n"
    "                one needing a personal token, one asking for named values, one whose test\n"
    "                fails, one turned off) and access requests. Plain HTTP on 3000 and HTTPS\n"
    "                with a self-signed certificate on 3443.\n"
    "  without       GET /v1/models (the connection check: two models) and GET /v1/meta/version;\n"
    "                anything a --script file adds; any other path answers 404.\n"
    "\n"
    "With the app: scripts/run-app starts the demo box by itself when no box is paired and\n"
    "nothing answers at 127.0.0.1:3000. To run it yourself (two terminals, in the checkout):\n"
    "  build-app/tools/orvik-devbox/orvik-devbox --demo\n"
    "  scripts/run-app\n"
    "then in the app \"Enter address manually\": http://127.0.0.1:3000 (or 127.0.0.1:3443 to see\n"
    "the certificate check), and sign in with one of the printed accounts. While no box is\n"
    "paired, the app's box commands go to 127.0.0.1:3000 too (ORVIK_BOX_URL changes that).\n"
    "\n"
    "Options:\n"
    "  --demo            the demo box (above)\n"
    "  --port N          listen on port N (0: any free port; default 3000)\n"
    "  --https-port N    with --demo: the HTTPS port (default 3443)\n"
    "  --data DIR        with --demo: keep the HTTPS certificate in DIR (cert.pem, key.pem), made\n"
    "                    at the first start and served at every start after, so an app that\n"
    "                    trusted it still connects (scripts/run-app uses ~/.local/share/orvik-devbox)\n"
    "  --https           serve HTTPS with a self-signed certificate (its common name: --cn,\n"
    "                    default orvik-devbox), or with --cert PEM --key PEM\n"
    "  --ipv6            also listen on [::1], same port\n"
    "  --announce        also publish the box on the local network (mDNS) under its --cn name,\n"
    "                    so the app's network scan finds it\n"
    "  --script FILE     routes to serve, as {\"routes\":[{\"method\":\"POST\",\"path\":\"/v1/...\",\n"
    "                    \"status\":200,\"body\":{...}}, ...]}; replies in sequence, SSE events,\n"
    "                    delays and dropped connections too (see the head of\n"
    "                    tools/orvik-devbox/main.cpp)\n"
    "  --min-app-version V  the box requires app version V or newer (GET /v1/meta/version):\n"
    "                    with the default --enforcement block the app shows its out-of-date page\n"
    "                    (try 9.0.0); --enforcement warn shows a strip above the application\n"
    "  -h, --help        this text\n";

struct AppRequirement {
    std::string min_version;
    std::string enforcement = "block";
};

// The version record of a box that requires a newer app.
void require_app(BoxDouble& box, const std::optional<AppRequirement>& req) {
    if (!req) return;
    Json body = {{"data",
                  {{"backend_version", "1.4.0"},
                   {"os_version", "2025.2"},
                   {"min_app_version", req->min_version},
                   {"enforcement", req->enforcement}}}};
    box.on("GET", "/v1/meta/version", orvik::testing::Reply::json(200, body.dump()));
}

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// Plain HTTP and HTTPS servers sharing one demo box, until SIGINT or SIGTERM.
int run_demo(BoxDouble::Options options, std::uint16_t port, std::uint16_t https_port, const std::string& cn,
             const std::string& cert_file, const std::string& key_file, const std::string& data_dir, bool announce,
             const std::optional<AppRequirement>& requirement, sigset_t& stop_signals) {
    try {
        orvik::devbox::DemoBox demo;
        options.port = port;
        options.https = false;
        BoxDouble plain(options);
        BoxDouble::Options tls_options = options;
        tls_options.port = https_port;
        tls_options.https = true;
        tls_options.certificate = !cert_file.empty()  ? orvik::testing::certificate_from_pem(read_file(cert_file), read_file(key_file))
                                  : !data_dir.empty() ? kept_certificate(data_dir, cn)
                                                      : orvik::testing::make_self_signed(cn);
        BoxDouble tls(tls_options);
        demo.install(plain);
        demo.install(tls);
        orvik::devbox::install_chat_demo({&plain, &tls}, [&demo](const auto& r) { return demo.user_of(r); },
                                         [&demo](const auto& r) { return demo.api_user_of(r); });
        require_app(plain, requirement);
        require_app(tls, requirement);
        auto c = tls.certificate();
        // The fingerprint as the app shows it beside "Trust & connect", to compare at a glance.
        std::string shown;
        for (std::size_t i = 0; i + 1 < c.sha256_hex.size(); i += 2) {
            if (!shown.empty()) shown += ':';
            shown += static_cast<char>(std::toupper(static_cast<unsigned char>(c.sha256_hex[i])));
            shown += static_cast<char>(std::toupper(static_cast<unsigned char>(c.sha256_hex[i + 1])));
        }
        std::printf("%s\n%s\nfingerprint: %s\nnot after: %s\n%s", plain.base_url().c_str(), tls.base_url().c_str(),
                    shown.c_str(), c.not_after.c_str(), demo.accounts_text().c_str());
        std::fflush(stdout);
        std::optional<orvik::devbox::Announcement> announcement;
        if (announce) announcement.emplace(cn, orvik::devbox::host_label_for(cn), tls.port());
        int sig = 0;
        sigwait(&stop_signals, &sig);
        announcement.reset();
        tls.stop();
        plain.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvik-devbox: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    BoxDouble::Options options;
    options.log = true;
    std::string script, cn = "orvik-devbox", cert_file, key_file, data_dir;
    bool announce = false;
    bool demo = false;
    std::optional<std::uint16_t> port, https_port;
    std::optional<AppRequirement> requirement;
    std::optional<std::string> enforcement;
    auto read_port = [](const std::string& text) -> std::optional<std::uint16_t> {
        int p = std::stoi(text);
        if (p < 0 || p > 65535) return std::nullopt;
        return static_cast<std::uint16_t>(p);
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        try {
            if (a == "--https") {
                options.https = true;
            } else if (a == "--announce") {
                announce = true;
            } else if (a == "--ipv6") {
                options.ipv6 = true;
            } else if (a == "--port") {
                port = read_port(next());
                if (!port) return usage();
            } else if (a == "--https-port") {
                https_port = read_port(next());
                if (!https_port) return usage();
            } else if (a == "--demo") {
                demo = true;
            } else if (a == "--script") {
                script = next();
            } else if (a == "--cn") {
                cn = next();
            } else if (a == "--cert") {
                cert_file = next();
            } else if (a == "--key") {
                key_file = next();
            } else if (a == "--data") {
                data_dir = next();
            } else if (a == "--min-app-version") {
                requirement = AppRequirement{next()};
            } else if (a == "--enforcement") {
                enforcement = next();
                if (*enforcement != "warn" && *enforcement != "block") return usage();
            } else if (a == "-h" || a == "--help") {
                std::fputs(kUsage, stdout);
                std::fputs(kHelp, stdout);
                return 0;
            } else {
                return usage();
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "orvik-devbox: %s\n", e.what());
            return usage();
        }
    }
    if (cert_file.empty() != key_file.empty()) return usage();
    if (https_port && !demo) return usage();
    if (!data_dir.empty() && (!demo || !cert_file.empty())) return usage();
    if (demo && options.https) return usage();
    if (enforcement && !requirement) return usage();
    if (enforcement) requirement->enforcement = *enforcement;
    options.port = port.value_or(kDefaultPort);

    // Signals go to the main thread only: block them before any server thread starts.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    if (demo)
        return run_demo(options, options.port, https_port.value_or(kDefaultHttpsPort), cn, cert_file, key_file, data_dir,
                        announce, requirement, stop_signals);

    try {
        if (options.https)
            options.certificate = cert_file.empty()
                                      ? orvik::testing::make_self_signed(cn)
                                      : orvik::testing::certificate_from_pem(read_file(cert_file), read_file(key_file));
        BoxDouble box(options);
        require_app(box, requirement);
        if (!script.empty()) load_script(box, script);
        std::printf("%s\n", box.base_url().c_str());
        if (options.ipv6) std::printf("%s\n", box.base_url_v6().c_str());
        if (options.https) {
            auto c = box.certificate();
            std::printf("fingerprint: %s\nnot after: %s\n", c.sha256_hex.c_str(), c.not_after.c_str());
        }
        std::fflush(stdout);
        std::optional<orvik::devbox::Announcement> announcement;
        if (announce) announcement.emplace(cn, orvik::devbox::host_label_for(cn), box.port());
        int sig = 0;
        sigwait(&stop_signals, &sig);
        announcement.reset();
        box.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvik-devbox: %s\n", e.what());
        return 1;
    }
    return 0;
}

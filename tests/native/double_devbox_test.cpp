// orvik-devbox as people run it: a script file, its printed URL and fingerprint, its log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "../support/temp_dir.hpp"
#include "double_client.hpp"

// `posix_spawn` takes the child's environment as an explicit array, so the constructor below has
// to copy these pointers into it.
extern char** environ;

using namespace std::chrono_literals;
using double_test::Call;
using double_test::get;
using double_test::perform;

namespace {

// One running child with pipes on its output and error streams. A positive `pid` means a child
// that still has to be reaped. Whoever waits for it sets `pid` to -1, or the destructor would
// signal a number the system may have given to another process.
struct Devbox {
    pid_t pid = -1;
    int out = -1;
    int err = -1;

    // `env`: "NAME=value" entries put before this process's own environment.
    Devbox(std::vector<std::string> args, std::vector<std::string> env = {}) {
        int o[2], e[2];
        // Close-on-exec keeps the raw pipe ends out of every child; the duplicates made on 1 and 2
        // do not carry the flag and stay open. Otherwise a second child could hold the first one's
        // pipe open, and its end would not be seen.
        EXPECT_EQ(pipe2(o, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(e, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, o[1], 1);
        posix_spawn_file_actions_adddup2(&fa, e[1], 2);
        // The program path goes in as `argv[0]` before any pointer is taken, because an insertion
        // moves the strings.
        args.insert(args.begin(), ORVIK_DEVBOX_BIN);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Where a name appears twice, common C libraries find the first entry, so the caller's
        // values win over the inherited ones.
        std::vector<char*> envp;
        for (auto& v : env) envp.push_back(v.data());
        for (char** v = environ; *v; ++v) envp.push_back(*v);
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid, ORVIK_DEVBOX_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        // The parent must drop its write ends. While it held them, reading would never report the
        // end of the child's output.
        close(o[1]);
        close(e[1]);
        out = o[0];
        err = e[0];
    }

    ~Devbox() {
        // A test that returns early through an ASSERT leaves its child running; it is killed and
        // reaped here.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(out);
        close(err);
    }

    // Reads from fd until `lines` newlines have arrived or the time is up.
    static std::string read_lines(int fd, int lines, std::chrono::milliseconds limit) {
        std::string text;
        // One deadline covers the whole call, on a clock that changes to the system time do not
        // affect.
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::count(text.begin(), text.end(), '\n') < lines) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            // The remaining time is checked first because a negative timeout makes `poll` wait
            // forever. On timeout the text gathered so far is returned, and the caller's checks
            // decide.
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[512];
            // A read takes whatever is there, so the result can hold more lines than were asked
            // for.
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }

    // Reads from fd until `needle` has arrived, the output ends or the time is up.
    static std::string read_until(int fd, const std::string& needle, std::chrono::milliseconds limit) {
        std::string text;
        // The search runs over all the text so far, so a needle split between two reads is still
        // found.
        while (text.find(needle) == std::string::npos) {
            // The limit starts afresh for each piece, so it bounds the silence between pieces and
            // not the total wait.
            std::string more = read_lines(fd, 1, limit);
            if (more.empty()) break;
            text += more;
        }
        return text;
    }

    int stop() {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        // Death by signal gives -1, so a test expecting 0 requires the box to handle SIGTERM and
        // exit by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

}  // namespace

TEST(Devbox, ServesAScriptOverHttpsAndLogsRequests) {
    orvik::testing::PrivateDir dir("orvik-devbox");
    std::string script = dir.file("script.json").string();
    // The stream is a temporary, closed and flushed at the end of this statement, so the script is
    // complete before the box starts.
    std::ofstream(script) << R"({"routes":[
      {"method":"POST","path":"/v1/auth/identify","status":200,"body":{"next":"provider","label":"Corp"}},
      {"path":"/v1/meta/version","body":{"data":["1.0",null,null,"warn"]}},
      {"path":"/text","status":503,"body":"down","headers":{"Retry-After":"5"}},
      {"method":"POST","path":"/v1/chat/threads/t1/messages",
       "events":[{"event":"start","data":{"message_id":"m1"}},{"data":"[DONE]","delay_ms":50}]},
      {"path":"/seq","replies":[{"status":500},{"status":204}]},
      {"path":"/drop","drop":"before_head"},
      {"path":"/slow","generated":{"pattern":"ab","size":4,"piece":1,"interval_ms":60}}
    ]})";
    // Port 0 lets the system pick a free port; the test learns which from the printed URL.
    Devbox box({"--https", "--port", "0", "--script", script});
    std::string out = Devbox::read_lines(box.out, 3, 1min);
    std::smatch m;
    // The first group is the base of every URL below, the second the 64 hex digits used for
    // pinning.
    ASSERT_TRUE(std::regex_search(out, m, std::regex("^(https://127\\.0\\.0\\.1:\\d+)\nfingerprint: ([0-9a-f]{64})\nnot after: .+\n$")))
        << out;
    std::string url = m[1];

    Call c;
    c.method = "POST";
    c.url = url + "/v1/auth/identify";
    c.body = R"({"email":"a@b.c"})";
    c.pin = m[2];  // the printed fingerprint is the served certificate's
    auto identify = perform(c);
    EXPECT_EQ(identify.status, 200);
    // Compared as text: `next` comes before `label` as in the script, where sorted keys would swap
    // them.
    EXPECT_EQ(identify.body, R"({"next":"provider","label":"Corp"})");

    EXPECT_EQ(get(url + "/v1/meta/version").body, R"({"data":["1.0",null,null,"warn"]})");
    EXPECT_EQ(get(url + "/v1/models").status, 200);  // defaults stay
    auto text = get(url + "/text");
    EXPECT_EQ(text.status, 503);
    // A body given as a JSON string is sent bare, without its quotes.
    EXPECT_EQ(text.body, "down");
    EXPECT_NE(text.head.find("Retry-After: 5\r\n"), std::string::npos);
    // Method, body and pin carry over from the identify call; the URL is all that changes.
    c.url = url + "/v1/chat/threads/t1/messages";
    // An object is sent as compact JSON and a string as it stands. An event without a name gets no
    // `event:` line, and a blank line closes each one.
    EXPECT_EQ(perform(c).body, "event: start\ndata: {\"message_id\":\"m1\"}\n\ndata: [DONE]\n\n");
    EXPECT_EQ(get(url + "/seq").status, 500);
    EXPECT_EQ(get(url + "/seq").status, 204);
    // The list has two replies, so the third request shows that the last one repeats.
    EXPECT_EQ(get(url + "/seq").status, 204);
    EXPECT_EQ(get(url + "/drop").code, CURLE_GOT_NOTHING);
    EXPECT_EQ(get(url + "/nope").status, 404);
    auto slow = get(url + "/slow");
    EXPECT_EQ(slow.body, "abab");
    // Size 4 in pieces of 1 makes four sends; at 60 ms each that is 240 ms, above the 200 checked.
    // A body sent in one go would be too quick.
    EXPECT_GE(slow.elapsed, std::chrono::milliseconds(200));

    // One line per request: identify, version, models, text, messages, three for seq, drop, nope
    // and slow make 11.
    std::string log = Devbox::read_lines(box.err, 11, 1min);
    EXPECT_NE(log.find("POST /v1/auth/identify -> 200\n"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /drop -> dropped\n"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /nope -> 404\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("a@b.c"), std::string::npos);  // bodies are not logged
    EXPECT_EQ(box.stop(), 0);
}

// Without an mDNS daemon to publish through, --announce says so where the box's URLs are, once,
// and the box goes on serving.
TEST(Devbox, AFailedAnnouncementIsSaidOnTheConsole) {
    orvik::testing::PrivateDir dir("orvik-devbox-announce");
    // The bus address names a socket in the test's own folder that nothing listens on, so
    // publishing fails even on a machine with a working daemon.
    Devbox box({"--port", "0", "--announce"}, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir.file("no-bus").string()});
    // Waits for the end of the message, so the whole of it has arrived before it is matched.
    std::string out = Devbox::read_until(box.out, "avahi-daemon -D\n", 5min);
    std::smatch m;
    // A dot does not match a newline, so the message must be a single line straight after the URL.
    ASSERT_TRUE(std::regex_search(out, m, std::regex("^(http://127\\.0\\.0\\.1:\\d+)\n(.*)\n$"))) << out;
    std::string url = m[1], said = m[2];
    EXPECT_TRUE(said.starts_with("orvik-devbox: --announce failed (")) << said;
    EXPECT_NE(said.find("): the box is not on the local network"), std::string::npos) << said;
    EXPECT_EQ(get(url + "/v1/models").status, 200);
    // Half a second of silence is taken to mean that nothing more is said.
    std::string rest = Devbox::read_lines(box.out, 1, 500ms);
    EXPECT_EQ(rest, "") << "said once";
    EXPECT_EQ(box.stop(), 0);
}

TEST(Devbox, PlainHttpOnAChosenPortAndBadArguments) {
    std::uint16_t port;
    {
        // A free port: bind, read it, release it.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero here, which asks the system to choose one; `getsockname` then
        // reads it back, in network byte order.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::close(fd);
    }
    Devbox box({"--port", std::to_string(port)});
    std::string out = Devbox::read_lines(box.out, 1, 1min);
    // Plain HTTP prints the URL and no fingerprint.
    EXPECT_EQ(out, "http://127.0.0.1:" + std::to_string(port) + "\n");
    EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(port) + "/v1/meta/version").status, 200);
    EXPECT_EQ(box.stop(), 0);

    // --help says where it listens by default (the app's default box address).
    Devbox help({"--help"});
    int help_status = 0;
    // The output can be read after the exit, because the pipe keeps it.
    waitpid(help.pid, &help_status, 0);
    help.pid = -1;
    EXPECT_EQ(WEXITSTATUS(help_status), 0);
    EXPECT_NE(Devbox::read_lines(help.out, 5, 1min).find("127.0.0.1:3000"), std::string::npos);

    Devbox bad({"--port", "0", "--script", "/nonexistent/script.json"});
    int status = 0;
    waitpid(bad.pid, &status, 0);
    bad.pid = -1;
    // An unreadable script exits with 1, while refused arguments exit with 2, as tested further
    // down.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(Devbox::read_lines(bad.err, 1, 1min).find("cannot read /nonexistent/script.json"), std::string::npos);
}

TEST(Devbox, RequiresANewerAppWhenAsked) {
    Devbox box({"--port", "0", "--min-app-version", "9.0.0"});
    std::string url = Devbox::read_lines(box.out, 1, 1min);
    ASSERT_FALSE(url.empty());
    // Drops the newline that ends the printed line; on an empty string `pop_back` would be
    // undefined, hence the ASSERT before it.
    url.pop_back();
    // No enforcement was given, so `block` is the default.
    EXPECT_EQ(get(url + "/v1/meta/version").body,
              R"({"data":{"backend_version":"1.4.0","os_version":"2025.2","min_app_version":"9.0.0","enforcement":"block"}})");
    EXPECT_EQ(box.stop(), 0);

    Devbox warn({"--port", "0", "--min-app-version", "0.6.0", "--enforcement", "warn"});
    url = Devbox::read_lines(warn.out, 1, 1min);
    ASSERT_FALSE(url.empty());
    url.pop_back();
    EXPECT_NE(get(url + "/v1/meta/version").body.find(R"("min_app_version":"0.6.0","enforcement":"warn")"),
              std::string::npos);
    EXPECT_EQ(warn.stop(), 0);

    // An enforcement without a version, or an unknown one, is refused.
    for (std::vector<std::string> args : {std::vector<std::string>{"--enforcement", "block"},
                                          std::vector<std::string>{"--min-app-version", "1.0.0", "--enforcement", "soft"}}) {
        Devbox bad(args);
        int status = 0;
        waitpid(bad.pid, &status, 0);
        bad.pid = -1;
        EXPECT_EQ(WEXITSTATUS(status), 2);
    }
}

// The demo box started again with the same --data folder serves the certificate of its first
// start, so an app that trusted it still connects; the key stays the owner's alone.
TEST(Devbox, TheDemoBoxKeepsItsCertificateInItsDataFolder) {
    orvik::testing::PrivateDir dir("orvik-devbox-data");
    std::string data = dir.file("demo").string();
    // Runs the box once from start to clean stop and returns its fingerprint, so each call is a
    // separate process sharing nothing but the folder.
    auto start = [&] {
        Devbox box({"--demo", "--port", "0", "--https-port", "0", "--data", data});
        std::string out = Devbox::read_lines(box.out, 3, 1min);
        std::smatch m;
        // The leading newline skips the plain HTTP URL on the first line. 95 characters are 64 hex
        // digits and 31 colons.
        EXPECT_TRUE(std::regex_search(out, m, std::regex("\n(https://127\\.0\\.0\\.1:\\d+)\nfingerprint: ([0-9A-F:]{95})\n"))) << out;
        std::string hex;
        // The pin is lower case without colons, so a printed `AB:CD` becomes `abcd`.
        for (char c : m.str(2))
            if (c != ':') hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        Call c;
        c.url = m.str(1) + "/v1/models";
        c.pin = hex;  // the served certificate is the printed one
        EXPECT_EQ(perform(c).status, 200) << out;
        EXPECT_EQ(box.stop(), 0);
        return hex;
    };
    std::string first = start();
    // If the printed text had not matched, the fingerprint would be empty, and two empty ones
    // would compare equal below.
    ASSERT_EQ(first.size(), 64u);
    // The mask leaves the nine read, write and execute bits, which must come to 0600.
    EXPECT_EQ(std::filesystem::status(dir.file("demo/key.pem")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(start(), first);
    // Without the folder, each start makes a certificate of its own.
    std::filesystem::remove_all(data);
    // With the folder gone there is no stored key to load, so the fingerprint must differ.
    EXPECT_NE(start(), first);
}

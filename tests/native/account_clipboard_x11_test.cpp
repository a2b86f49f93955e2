// Copying an API key on a real X display: a private Xvfb, the GTK clipboard of the app's
// platform layer, and xclip as the other program that reads and copies. The real 30 seconds.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "account_transport/clipboard.hpp"
#include "platform/linux/services.hpp"

// Last: its macros (None, Bool, Status, …) would break the headers above.
#include <X11/Xlib.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the main loop for a while, so the clipboard's owner answers and timers fire.
void spin(std::chrono::milliseconds d) {
    auto end = Clock::now() + d;
    while (Clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
}

struct Run {
    int status = -1;
    std::string out;
};

// Runs a program with `input` on its standard input, the main loop turning meanwhile (the
// program may be asking this process for the clipboard). Ended after 10 s.
Run run(const std::vector<std::string>& argv, const std::string& input = "") {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    Run r;
    auto deadline = Clock::now() + 10s;
    int st = 0;
    for (;;) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
        pid_t done = ::waitpid(pid, &st, WNOHANG);
        if (done == pid) break;
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            break;
        }
        spin(10ms);
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The clipboard's text as another program reads it; nullopt when it has no text.
std::optional<std::string> xclip_read() {
    Run r = run({ORVIK_XCLIP, "-selection", "clipboard", "-o"});
    if (r.status != 0) return std::nullopt;
    return r.out;
}

// Another program copies a text (xclip stays in the background as its owner until the next
// copy takes the clipboard over, or the display goes).
void xclip_copy(const std::string& text) { run({ORVIK_XCLIP, "-selection", "clipboard", "-i"}, text); }

// A clipboard manager as desktops run one: it owns CLIPBOARD_MANAGER and counts the requests to
// keep the clipboard's content (SAVE_TARGETS), refusing each at once so no one waits for it.
class ClipboardManager {
public:
    ClipboardManager() {
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) return;
        win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
        manager_ = XInternAtom(dpy_, "CLIPBOARD_MANAGER", False);
        save_ = XInternAtom(dpy_, "SAVE_TARGETS", False);
        XSetSelectionOwner(dpy_, manager_, win_, CurrentTime);
        XSync(dpy_, False);
        owns_ = XGetSelectionOwner(dpy_, manager_) == win_;
        thread_ = std::thread([this] { serve(); });
    }
    ~ClipboardManager() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (dpy_) {
            XDestroyWindow(dpy_, win_);
            XCloseDisplay(dpy_);
        }
    }
    bool ok() const { return owns_; }
    int saves() const { return saves_.load(); }

private:
    void serve() {
        while (!stop_) {
            while (XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (ev.type != SelectionRequest) continue;
                const XSelectionRequestEvent& req = ev.xselectionrequest;
                if (req.target == save_) ++saves_;
                XEvent reply{};
                reply.xselection.type = SelectionNotify;
                reply.xselection.requestor = req.requestor;
                reply.xselection.selection = req.selection;
                reply.xselection.target = req.target;
                reply.xselection.property = 0;  // refused
                reply.xselection.time = req.time;
                XSendEvent(dpy_, req.requestor, False, NoEventMask, &reply);
                XFlush(dpy_);
            }
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            ::poll(&p, 1, 20);
        }
    }

    Display* dpy_ = nullptr;
    Window win_ = 0;
    Atom manager_ = 0, save_ = 0;
    bool owns_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> saves_{0};
    std::thread thread_;
};

// A private Xvfb on a free display number between 100 and 999; GTK opened on it.
class X11Clipboard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(ORVIK_XCLIP)) << "xclip is missing: run scripts/install-deps";
        std::mt19937 rng(std::random_device{}());
        for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt) {
            int n = 100 + static_cast<int>(rng() % 900);
            std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
            if (std::filesystem::exists(lock) || std::filesystem::exists(sock)) continue;
            std::string name = ":" + std::to_string(n);
            pid_t pid = ::fork();
            if (pid == 0) {
                int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::dup2(null, 2);
                ::execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", nullptr);
                ::_exit(127);
            }
            for (int i = 0; i < 100 && !std::filesystem::exists(sock); ++i) {
                if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                    pid = -1;  // lost the number to someone else: try another
                    break;
                }
                std::this_thread::sleep_for(50ms);
            }
            if (pid > 0 && std::filesystem::exists(sock)) {
                xvfb_ = pid;
                display_ = name;
            } else if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
        ASSERT_FALSE(display_.empty()) << "no Xvfb could be started";
        ::setenv("DISPLAY", display_.c_str(), 1);
        XInitThreads();  // a clipboard manager of the test's own runs on a thread of its own
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK could not open " << display_;
    }

    void TearDown() override {
        if (xvfb_ > 0) {
            ::kill(xvfb_, SIGTERM);
            ::waitpid(xvfb_, nullptr, 0);
        }
    }

    orvik::platform::gtk::GtkServices services;
    std::string display_;
    pid_t xvfb_ = -1;
};

}  // namespace

TEST(X11ClipboardWithoutDisplay, TheCopyIsRefusedAsUnavailable) {
    ::unsetenv("DISPLAY");
    orvik::platform::gtk::GtkServices services;
    auto r = orvik::account::copy_then_clear(services, "sk-orvik-nodisplay");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "upstream_error");
    EXPECT_EQ(r.error().message, "Clipboard unavailable: no display");
}

TEST_F(X11Clipboard, TheKeyIsThereAtOnceAndGoneAfter30Seconds) {
    const std::string key = "sk-orvik-4f9a1c2e7b30d5a8";
    auto start = Clock::now();
    ASSERT_TRUE(orvik::account::copy_then_clear(services, key).has_value());
    EXPECT_EQ(xclip_read(), key);
    // The clearing runs 30 s after the copy, which came after `start`: a read that is done
    // before start + 30 s must still see the key (on a machine too slow to finish the read in
    // time, it proves nothing and is not judged).
    spin(std::chrono::duration_cast<std::chrono::milliseconds>(start + 27s - Clock::now()));
    auto late_read = xclip_read();
    if (Clock::now() - start < 30s) EXPECT_EQ(late_read, key) << "still there before 30 s";
    std::optional<std::string> now = key;
    while (now == key && Clock::now() - start < 5min) {
        spin(200ms);
        now = xclip_read();
    }
    EXPECT_EQ(now, "") << "emptied";
    EXPECT_GE(Clock::now() - start, 30s);
}

TEST_F(X11Clipboard, TextAnotherProgramCopiedMeanwhileStays) {
    const std::string key = "sk-orvik-0d1e2f3a4b5c6d7e";
    ASSERT_TRUE(orvik::account::copy_then_clear(services, key).has_value());
    // Posted after the copy with the same delay: it runs after the clearing has looked.
    bool looked = false;
    services.post_to_main([&] { looked = true; }, orvik::account::kClipboardClearDelay);
    EXPECT_EQ(xclip_read(), key);
    xclip_copy("meeting notes");
    EXPECT_EQ(xclip_read(), "meeting notes");
    auto deadline = Clock::now() + 40s;
    while (!looked && Clock::now() < deadline) spin(100ms);
    ASSERT_TRUE(looked);
    EXPECT_EQ(xclip_read(), "meeting notes");
}

// A key is offered with the password managers' hint and is never handed to a clipboard manager
// to keep; an ordinary copy still is.
TEST_F(X11Clipboard, AKeyIsMarkedSecretAndNotKeptByAClipboardManager) {
    ClipboardManager manager;
    ASSERT_TRUE(manager.ok());
    const std::string key = "sk-orvik-9a8b7c6d5e4f3a2b";
    ASSERT_TRUE(orvik::account::copy_then_clear(services, key).has_value());
    ::Run targets = run({ORVIK_XCLIP, "-selection", "clipboard", "-t", "TARGETS", "-o"});
    EXPECT_NE(targets.out.find("x-kde-passwordManagerHint"), std::string::npos) << targets.out;
    EXPECT_NE(targets.out.find("UTF8_STRING"), std::string::npos) << targets.out;
    EXPECT_EQ(run({ORVIK_XCLIP, "-selection", "clipboard", "-t", "x-kde-passwordManagerHint", "-o"}).out, "secret");
    EXPECT_EQ(xclip_read(), key);

    // The ordinary copy asks the manager to keep it, and waits for its answer: by then a
    // request for the key would have been counted as well.
    ASSERT_TRUE(services.clipboard_write("meeting notes").has_value());
    EXPECT_EQ(manager.saves(), 1);
    targets = run({ORVIK_XCLIP, "-selection", "clipboard", "-t", "TARGETS", "-o"});
    EXPECT_EQ(targets.out.find("x-kde-passwordManagerHint"), std::string::npos) << targets.out;
    EXPECT_EQ(xclip_read(), "meeting notes");
}

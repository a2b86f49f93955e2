/*
 * Runs one avahi-publish process per record and one thread per process. The constructor calls
 * spawn() twice; a process that starts gets an entry in pids_ and a thread in watch(), which
 * forwards its output and collects it when it ends. Failures on either path meet in say_failed().
 * The destructor raises stopping_, signals the processes and joins the threads, in that order.
 */
#include "announce.hpp"

#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace orvik::devbox {

// "My  Box #2!" gives "my-box-2": a run of other characters becomes one hyphen, none at the start,
// and the last loop strips those at the end.
std::string host_label_for(const std::string& name) {
    std::string label;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (ok)
            label.push_back(c);
        else if (!label.empty() && label.back() != '-')
            label.push_back('-');
        // A DNS label holds at most 63 bytes. The cut can leave a hyphen last, so the stripping
        // comes after it.
        if (label.size() == 63) break;
    }
    while (!label.empty() && label.back() == '-') label.pop_back();
    return label.empty() ? "orvik-devbox" : label;
}

Announcement::Announcement(const std::string& name, const std::string& host_label, std::uint16_t port) {
    std::string host = host_label + ".local";
    spawn({"avahi-publish", "--address", "--no-reverse", host, "127.0.0.1"});
    spawn({"avahi-publish", "--service", "--host=" + host, name, "_orvik._tcp", std::to_string(port)});
}

Announcement::~Announcement() {
    // Set before the signals, or watch() would report the ends ordered here as failures.
    stopping_ = true;
    for (pid_t pid : pids_) ::kill(pid, SIGTERM);
    for (auto& w : watchers_) w.join();  // each collects its process
}

void Announcement::say_failed(const std::string& why) {
    // Both watchers may get here at once; exchange() lets the first through alone.
    if (said_.exchange(true)) return;
    std::printf("orvik-devbox: --announce failed (%s): the box is not on the local network, so the app's scan "
                "will not find it. Is avahi-daemon running? As root: avahi-daemon -D\n",
                why.c_str());
    std::fflush(stdout);
}

// Passes the process's output on to standard error, line by line, and when the process ends by
// itself, says so with its last line as the reason.
void Announcement::watch(pid_t pid, int output) {
    std::string line, last;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(output, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            line.push_back(buf[i]);
            if (buf[i] != '\n') continue;
            std::fputs(line.c_str(), stderr);
            if (line.size() > 1) last = line.substr(0, line.size() - 1);
            line.clear();
        }
    }
    // Output that ended without a line break is still passed on and can be the reason.
    if (!line.empty()) {
        std::fprintf(stderr, "%s\n", line.c_str());
        last = line;
    }
    ::close(output);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (stopping_) return;
    if (last.empty()) last = WIFEXITED(status) ? "avahi-publish ended with status " + std::to_string(WEXITSTATUS(status))
                                               : "avahi-publish ended";
    say_failed(last);
}

void Announcement::spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int report[2];  // the child writes errno here when exec fails
    // With O_CLOEXEC a successful exec closes the child's end, so the read below returns 0 bytes;
    // a failed exec sends the whole errno.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        say_failed(std::strerror(errno));
        return;
    }
    int output[2];  // its standard output and error, read by its watcher
    if (::pipe2(output, O_CLOEXEC) != 0) {
        say_failed(std::strerror(errno));
        ::close(report[0]);
        ::close(report[1]);
        return;
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // avahi-publish withdraws its records when it ends: end it with this process.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no signal would come, so the child leaves
        // by itself.
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the box blocks its stop signals
        ::dup2(output[1], STDOUT_FILENO);  // its "Established …" lines join the log
        ::dup2(output[1], STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(output[1]);
    if (pid < 0) {
        say_failed(std::strerror(errno));
        ::close(report[0]);
        ::close(output[0]);
        return;
    }
    int e = 0;
    if (::read(report[0], &e, sizeof e) == static_cast<ssize_t>(sizeof e)) {
        ::close(output[0]);
        ::waitpid(pid, nullptr, 0);
        say_failed(std::string("avahi-publish: ") + std::strerror(e) + "; install avahi-utils");
    } else {
        pids_.push_back(pid);
        // From here the watcher owns the read end of the output pipe, and watch() closes it.
        watchers_.emplace_back([this, pid, fd = output[0]] { watch(pid, fd); });
    }
    ::close(report[0]);
}

}  // namespace orvik::devbox

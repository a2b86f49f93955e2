#include "announce.hpp"

#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvik::devbox {

std::string host_label_for(const std::string& name) {
    std::string label;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (ok)
            label.push_back(c);
        else if (!label.empty() && label.back() != '-')
            label.push_back('-');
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
    for (pid_t pid : pids_) ::kill(pid, SIGTERM);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
}

void Announcement::spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int report[2];  // the child writes errno here when exec fails
    if (::pipe2(report, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "orvik-devbox: cannot announce: %s\n", std::strerror(errno));
        return;
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // avahi-publish withdraws its records when it ends: end it with this process.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the box blocks its stop signals
        ::dup2(STDERR_FILENO, STDOUT_FILENO);        // its "Established …" lines join the log
        ::execvp(argv[0], argv.data());
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(report[1]);
    if (pid < 0) {
        std::fprintf(stderr, "orvik-devbox: cannot announce: %s\n", std::strerror(errno));
        ::close(report[0]);
        return;
    }
    int e = 0;
    if (::read(report[0], &e, sizeof e) == static_cast<ssize_t>(sizeof e)) {
        std::fprintf(stderr, "orvik-devbox: cannot announce: avahi-publish: %s (install avahi-utils)\n",
                     std::strerror(e));
        ::waitpid(pid, nullptr, 0);
    } else {
        pids_.push_back(pid);
    }
    ::close(report[0]);
}

}  // namespace orvik::devbox

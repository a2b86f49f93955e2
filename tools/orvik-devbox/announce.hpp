#pragma once
// `orvik-devbox --announce`: the demo box on the local network's mDNS, through avahi-publish.
#include <atomic>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace orvik::devbox {

// Publishes "{name}._orvik._tcp.local." on `port` with the host "{host_label}.local", and that
// host name for 127.0.0.1 (the box listens on loopback, so the name only leads anywhere on this
// machine). Each record is one avahi-publish process, ended when the Announcement goes (or
// when this process dies). Their own output goes to standard error (the request log). When one
// cannot start or ends by itself (no avahi-publish, no avahi-daemon), the box says so once on
// standard output, where its URLs and accounts are, and goes on serving.
class Announcement {
public:
    Announcement(const std::string& name, const std::string& host_label, std::uint16_t port);
    ~Announcement();
    Announcement(const Announcement&) = delete;
    Announcement& operator=(const Announcement&) = delete;

private:
    void spawn(const std::vector<std::string>& args);
    void watch(pid_t pid, int output);
    void say_failed(const std::string& why);
    std::vector<pid_t> pids_;
    std::vector<std::thread> watchers_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> said_{false};
};

// The host label for a box name: lower-case letters, digits and hyphens, "orvik-devbox" when
// nothing is left.
std::string host_label_for(const std::string& name);

}  // namespace orvik::devbox

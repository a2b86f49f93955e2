// The small network helpers: a TCP connect with a deadline and a probe awaited until one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/net.hpp"
#include "core/probe.hpp"

using namespace std::chrono_literals;
using orvik::DeadlineProbe;
namespace net = orvik::net;
using Clock = std::chrono::steady_clock;

namespace {

// A listener on 127.0.0.1; closing it leaves a port that refuses.
struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    Listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

}  // namespace

TEST(CoreNet, ConnectTcpWithADeadline) {
    Listener l;
    for (auto which : {net::Addresses::first, net::Addresses::each}) {
        for (const char* host : {"127.0.0.1", "localhost"}) {
            auto fd = net::connect_tcp(host, l.port, Clock::now() + 1s, which);
            ASSERT_TRUE(fd) << host << ": " << fd.error();
            ::close(*fd);
        }
    }
    EXPECT_EQ(net::connect_tcp(std::string("127.0.0.1\0x", 11), l.port, Clock::now() + 1s, net::Addresses::each).error(),
              "host name contains a NUL byte");
    EXPECT_FALSE(net::connect_tcp("[127.0.0.1]", l.port, Clock::now() + 1s, net::Addresses::each));  // brackets: IPv6 only
    l.close();
    EXPECT_EQ(net::connect_tcp("127.0.0.1", l.port, Clock::now() + 1s, net::Addresses::each).error(), "Connection refused");
}

TEST(CoreProbe, AnAnswerCountsOnlyWhenItComesByTheDeadline) {
    auto t0 = Clock::now();
    EXPECT_TRUE(DeadlineProbe([] { return true; }, t0 + 1s).answer());
    EXPECT_FALSE(DeadlineProbe([] { return false; }, t0 + 1s).answer());

    // A slow probe, held until the wait is over: the wait ends at the deadline without it, and
    // its late yes is a no.
    std::atomic<bool> finished{false};
    std::promise<void> release;
    auto released = release.get_future().share();
    DeadlineProbe slow(
        [&finished, released] {
            released.wait();
            finished = true;
            return true;
        },
        Clock::now() + 100ms);
    EXPECT_FALSE(slow.answer());
    EXPECT_FALSE(finished);
    release.set_value();
    while (!finished) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(slow.answer());
}

// In a process of its own: glibc hands a new thread a cached stack of up to four times the size
// asked for, so after other tests' threads the probe could get an 8 MiB one.
static std::size_t probe_stack_bytes() {
    std::atomic<std::size_t> stack{0};
    DeadlineProbe probe(
        [&] {
            pthread_attr_t attr;
            std::size_t size = 0;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &size);
                pthread_attr_destroy(&attr);
            }
            stack = size;
            return true;
        },
        Clock::now() + 5s);
    return probe.answer() ? stack.load() : 0;
}

TEST(CoreProbe, TheProbeThreadRunsOnATwoMebibyteStack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(probe_stack_bytes() == orvik::kProbeStackBytes ? 0 : 1), testing::ExitedWithCode(0), "");
}

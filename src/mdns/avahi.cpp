// The mDNS browser over the Avahi client API. One daemon thread per scan owns every Avahi
// object (client, service browser, resolvers) and runs a simple poll loop; the scan talks to it
// only through `Shared`, so a bus that stops answering never holds the scan past its bounds.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "mdns/browser.hpp"

namespace orvik::mdns {
namespace {

// What one scan's network may make it hold: resolvers running at once and events waiting.
constexpr std::size_t kMaxResolvers = 256;
// A full queue drops new events and keeps the oldest, so a flood of announcements costs later
// results, not memory.
constexpr std::size_t kMaxQueued = 4096;

// The daemon thread, the AvahiDaemon and its AvahiBrowse each hold this through a shared_ptr, so
// whichever ends last frees it. The fields are read and written under `mutex`; `cv` is signalled
// on phase changes, on new events and at the thread's end.
struct Shared {
    std::mutex mutex;
    std::condition_variable cv;

    // Leaves Starting once, when the client has been created or refused; `create_error` is set
    // before Failed becomes visible.
    enum class Phase { Starting, Running, Failed } phase = Phase::Starting;
    std::string create_error;

    // browse() moves None to Requested, and the daemon thread moves Requested to Started or
    // Failed. Nothing goes back to None, so one daemon serves one browse.
    enum class BrowsePhase { None, Requested, Started, Failed } browse = BrowsePhase::None;
    std::string browse_type, browse_domain, browse_error;

    std::deque<Event> events;
    bool gone = false;  // the daemon thread has ended: nothing more will come
    bool stop = false;

    // Made by avahi_daemon() before the thread starts and freed by run_daemon() at its end.
    AvahiSimplePoll* poll = nullptr;  // valid while !gone
    bool poll_alive = true;

    // Caller holds `mutex`.
    void wake() {
        // run_daemon() clears `poll_alive` under the mutex before it frees the poll, so a caller
        // holding the mutex either wakes a live poll or skips the call.
        if (poll_alive) avahi_simple_poll_wakeup(poll);
    }
    // Takes the mutex itself, so code that already holds it must add to `events` directly, as
    // start_browse() does.
    void push(Event e) {
        std::lock_guard g(mutex);
        if (events.size() >= kMaxQueued) return;
        events.push_back(std::move(e));
        cv.notify_all();
    }
};

// Lives on the daemon thread's stack; Avahi callbacks get a pointer to it.
struct Worker {
    std::shared_ptr<Shared> shared;
    AvahiSimplePoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    // Holds each open resolver until it reports failure or the thread ends. Successful ones stay
    // listed and keep counting towards kMaxResolvers.
    std::vector<AvahiServiceResolver*> resolvers;
    bool client_failed = false;
};

// Copies everything out of Avahi's arguments, which are valid only during the callback. Null
// strings become empty ones; instance "Office" of type "_orvik._tcp" in "local" gives
// "Office._orvik._tcp.local.".
ResolvedService resolved_from(const char* name, const char* type, const char* domain, const char* host_name,
                              const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt) {
    ResolvedService s;
    s.fullname = std::string(name ? name : "") + "." + (type ? type : "") + "." + (domain ? domain : "") + ".";
    s.host_name = host_name ? host_name : "";
    if (address) {
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        // An address that can't be written as text is left out; the service is still reported with
        // its host name.
        if (avahi_address_snprint(text, sizeof text, address))
            s.addresses.push_back(
                {address->proto == AVAHI_PROTO_INET ? IpAddress::Family::V4 : IpAddress::Family::V6, text});
    }
    s.port = port;
    for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
        // Built from pointer and size because a TXT value may hold any bytes, including NUL.
        std::string item(reinterpret_cast<const char*>(avahi_string_list_get_text(l)), avahi_string_list_get_size(l));
        // Only the first "=" separates: "a=b=c" gives key "a" and value "b=c", "a=" gives an empty
        // value, and "a" alone gives no value at all.
        auto eq = item.find('=');
        if (eq == std::string::npos)
            s.txt.push_back({item, std::nullopt});
        else
            s.txt.push_back({item.substr(0, eq), item.substr(eq + 1)});
    }
    return s;
}

// The pointer must leave the list as well as be freed, or run_daemon() would free it a second time
// during its cleanup.
void forget_resolver(Worker& w, AvahiServiceResolver* r) {
    w.resolvers.erase(std::remove(w.resolvers.begin(), w.resolvers.end(), r), w.resolvers.end());
    avahi_service_resolver_free(r);
}

void on_resolve(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char* name,
                const char* type, const char* domain, const char* host_name, const AvahiAddress* address,
                std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* user) {
    auto& w = *static_cast<Worker*>(user);
    if (event == AVAHI_RESOLVER_FOUND) {
        // The resolver stays open, so a later change of the records is resolved again.
        w.shared->push(
            {Event::Kind::ServiceResolved, resolved_from(name, type, domain, host_name, address, port, txt)});
    } else {
        // A failed resolver is released at once, which makes room under kMaxResolvers for an
        // instance announced later.
        forget_resolver(w, r);
    }
}

void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
               const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* user) {
    auto& w = *static_cast<Worker*>(user);
    switch (event) {
        case AVAHI_BROWSER_NEW:
            // Reported even when the resolver limit is reached; the event carries no service data,
            // which comes only with ServiceResolved.
            w.shared->push({Event::Kind::ServiceFound, {}});
            // An instance seen on two interfaces over both IPv4 and IPv6 takes four of the 256
            // places.
            if (w.resolvers.size() < kMaxResolvers) {
                // One resolver per interface and protocol the instance was seen on.
                if (auto* r = avahi_service_resolver_new(w.client, interface, protocol, name, type, domain,
                                                         AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), on_resolve, &w))
                    w.resolvers.push_back(r);
            }
            break;
        case AVAHI_BROWSER_REMOVE: w.shared->push({Event::Kind::ServiceRemoved, {}}); break;
        case AVAHI_BROWSER_FAILURE: w.shared->push({Event::Kind::SearchStopped, {}}); break;
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
        case AVAHI_BROWSER_ALL_FOR_NOW: break;
    }
}

// Only sets a flag, because the client can't be freed inside its own callback. The loop in
// run_daemon() sees it after the current poll step and cleans up. Avahi may also call this from
// within avahi_client_new(), before `client` is assigned.
void on_client(AvahiClient*, AvahiClientState state, void* user) {
    if (state == AVAHI_CLIENT_FAILURE) static_cast<Worker*>(user)->client_failed = true;
}

// Runs on the daemon thread. The request is copied and the lock released before Avahi is called:
// that call may block on the bus, and browse() needs the mutex back to return when its wait times
// out.
void start_browse(Worker& w) {
    std::string type, domain;
    {
        std::lock_guard g(w.shared->mutex);
        type = w.shared->browse_type;
        domain = w.shared->browse_domain;
    }
    w.browser = avahi_service_browser_new(w.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                          domain.empty() ? nullptr : domain.c_str(), AvahiLookupFlags(0), on_browse,
                                          &w);
    std::lock_guard g(w.shared->mutex);
    if (w.browser) {
        w.shared->browse = Shared::BrowsePhase::Started;
        // Put at the front so that the receiver sees SearchStarted before any result. push() would
        // lock the mutex a second time here.
        w.shared->events.push_front({Event::Kind::SearchStarted, {}});
    } else {
        w.shared->browse = Shared::BrowsePhase::Failed;
        w.shared->browse_error = avahi_strerror(avahi_client_errno(w.client));
    }
    w.shared->cv.notify_all();
}

// Body of the detached thread: creates the client, reports the outcome, polls until stopped or
// disconnected, then frees everything. The Avahi objects are used on this thread only; others just
// set flags in `Shared` and wake the poll.
void run_daemon(std::shared_ptr<Shared> shared) {
    Worker w;
    w.shared = shared;
    w.poll = shared->poll;
    int error = 0;
    // Without the no-fail flag this returns null at once when no avahi-daemon is running, and the
    // loop below is then skipped.
    w.client = avahi_client_new(avahi_simple_poll_get(w.poll), AvahiClientFlags(0), on_client, &w, &error);
    {
        std::lock_guard g(shared->mutex);
        if (w.client) {
            shared->phase = Shared::Phase::Running;
        } else {
            shared->phase = Shared::Phase::Failed;
            shared->create_error = avahi_strerror(error);
        }
        shared->cv.notify_all();
    }
    while (w.client && !w.client_failed) {
        bool browse_now = false;
        {
            std::lock_guard g(shared->mutex);
            if (shared->stop) break;
            browse_now = shared->browse == Shared::BrowsePhase::Requested;
        }
        if (browse_now) start_browse(w);
        // Sleeps without limit until there is bus traffic or a wakeup. A wakeup sent after the
        // flags were read but before this call isn't lost: it stays pending in the poll and makes
        // the step return at once. Non-zero means an error or a quit.
        if (avahi_simple_poll_iterate(w.poll, -1) != 0) break;
    }
    // Resolvers and browser go before the client, since freeing the client also frees whatever
    // still belongs to it. The poll goes last because the client is attached to it.
    for (auto* r : w.resolvers) avahi_service_resolver_free(r);
    if (w.browser) avahi_service_browser_free(w.browser);
    if (w.client) avahi_client_free(w.client);
    {
        std::lock_guard g(shared->mutex);
        shared->gone = true;
        shared->poll_alive = false;
        // A browse() still waiting when the thread ends gets its error now instead of sitting out
        // kStartWait.
        if (shared->browse == Shared::BrowsePhase::Requested) {
            shared->browse = Shared::BrowsePhase::Failed;
            shared->browse_error = avahi_strerror(AVAHI_ERR_DISCONNECTED);
        }
        shared->cv.notify_all();
    }
    avahi_simple_poll_free(w.poll);
}

class AvahiBrowse final : public Browse {
public:
    explicit AvahiBrowse(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

    Received receive_until(Clock::time_point deadline) override {
        std::unique_lock lock(s_->mutex);
        // Waits for an event or the end of the thread, whichever is first, but not beyond the
        // deadline.
        s_->cv.wait_until(lock, deadline, [&] { return !s_->events.empty() || s_->gone; });
        // Checked before `gone` and the deadline, so events queued before the thread ended are
        // still handed out, even to a call whose deadline has passed.
        if (!s_->events.empty()) {
            Received r{Received::Status::Event};
            r.event = std::move(s_->events.front());
            s_->events.pop_front();
            return r;
        }
        return Received{s_->gone ? Received::Status::Gone : Received::Status::DeadlinePassed};
    }

private:
    std::shared_ptr<Shared> s_;
};

// Returns without waiting for the thread, which frees its objects by itself. Calling it again is
// harmless, as happens when shutdown() is followed by the destructor.
void request_stop(Shared& s) {
    std::lock_guard g(s.mutex);
    s.stop = true;
    s.wake();
}

class AvahiDaemon final : public Daemon {
public:
    explicit AvahiDaemon(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    ~AvahiDaemon() override { request_stop(*s_); }

    std::expected<std::unique_ptr<Browse>, std::string> browse(std::string_view service_type) override {
        // "_orvik._tcp.local." is the type "_orvik._tcp" in the domain "local".
        std::string_view t = service_type;
        while (!t.empty() && t.back() == '.') t.remove_suffix(1);
        // For "_orvik._tcp.local" the dots are at 6 and 11, so the type is the first 11 characters
        // and the domain starts at 12. Without a second dot the whole text is the type and the
        // domain stays empty, which start_browse() passes as null for Avahi's default domain.
        std::size_t first = t.find('.');
        std::size_t second = first == std::string_view::npos ? first : t.find('.', first + 1);
        std::unique_lock lock(s_->mutex);
        // A second browse on the same daemon is refused, also after a failed first one.
        if (s_->browse != Shared::BrowsePhase::None) return std::unexpected(avahi_strerror(AVAHI_ERR_BAD_STATE));
        s_->browse_type = std::string(t.substr(0, second));
        s_->browse_domain = second == std::string_view::npos ? std::string() : std::string(t.substr(second + 1));
        s_->browse = Shared::BrowsePhase::Requested;
        s_->wake();
        // The wait releases the mutex, which lets the daemon thread read the request and store its
        // answer.
        bool answered = s_->cv.wait_for(lock, kStartWait, [&] { return s_->browse != Shared::BrowsePhase::Requested; });
        if (!answered) return std::unexpected(avahi_strerror(AVAHI_ERR_TIMEOUT));
        if (s_->browse == Shared::BrowsePhase::Failed) return std::unexpected(s_->browse_error);
        return std::make_unique<AvahiBrowse>(s_);
    }

    void shutdown() override { request_stop(*s_); }

private:
    std::shared_ptr<Shared> s_;
};

}  // namespace

std::expected<std::unique_ptr<Daemon>, std::string> avahi_daemon() {
    auto shared = std::make_shared<Shared>();
    shared->poll = avahi_simple_poll_new();
    if (!shared->poll) return std::unexpected(avahi_strerror(AVAHI_ERR_NO_MEMORY));
    try {
        // Detached because the thread may hang in a bus call, where a join would hang the scan
        // too. Its own copy of `shared` keeps the state alive.
        std::thread(run_daemon, shared).detach();
    } catch (const std::system_error& e) {
        // No thread exists to free the poll, so it's freed here; on later failures run_daemon()
        // does it.
        avahi_simple_poll_free(shared->poll);
        return std::unexpected(std::string(e.what()));
    }
    std::unique_lock lock(shared->mutex);
    bool answered = shared->cv.wait_for(lock, kStartWait, [&] { return shared->phase != Shared::Phase::Starting; });
    if (!answered) {
        // The thread frees everything once the bus lets it go.
        shared->stop = true;
        // The wakeup is sent with the mutex held, as wake() requires. The stop flag is read once
        // avahi_client_new() returns.
        shared->wake();
        return std::unexpected(avahi_strerror(AVAHI_ERR_TIMEOUT));
    }
    if (shared->phase == Shared::Phase::Failed) return std::unexpected(shared->create_error);
    lock.unlock();
    return std::make_unique<AvahiDaemon>(shared);
}

}  // namespace orvik::mdns

#pragma once
// Channel messages and native events on their way to the page. Any thread queues; the main
// thread takes the whole queue as one batch (a JSON text of an array), one call into the page
// on its way at a time.
//
// The queue is bounded: a channel send from another thread waits while the queue holds more
// than the bound, until the main thread has taken it. A stream reader that waits there stops
// reading from the box, so a box that streams faster than the page takes its messages is
// slowed down instead of filling memory. The main thread never waits (it is the one that
// takes the queue), nor does a native event (few, and not paced by the box).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/call.hpp"

namespace orvik::shell {

// The native event of a request to close the window, sent while the page listens to it.
inline constexpr char kCloseRequestedEvent[] = "close-requested";

// The queued bytes above which a channel send from another thread waits. Far above what a
// page that keeps up has queued between two turns, so normal streams never wait; small
// enough that a box streaming at full speed makes the app hold only about twice this (the
// queue, and the batch on its way to the page) plus one message.
inline constexpr std::size_t kDeliveryQueueBound = std::size_t{8} << 20;
// The longest such a send waits for the page to take the queue. A page that takes nothing
// for this long is stuck: the send answers false and its channel is given up (every later
// send on it answers false too, so the page never gets a stream with a hole in it) and ended:
// the page gets its "end" after the messages it has not taken yet.
inline constexpr std::chrono::milliseconds kDeliveryWaitLimit{30000};

struct DeliveryBounds {
    std::size_t queue_bytes = kDeliveryQueueBound;
    std::chrono::milliseconds wait = kDeliveryWaitLimit;
};

class DeliveryHub : public std::enable_shared_from_this<DeliveryHub> {
public:
    // Called (from any thread) when the queue becomes non-empty: arrange one take_batch() on
    // the main thread.
    using Scheduler = std::function<void()>;

    // The calling thread is the main thread: the one that takes the batches, whose sends
    // never wait.
    static std::shared_ptr<DeliveryHub> create(Scheduler scheduler, DeliveryBounds bounds = {});

    // A channel the page made (id from the page), valid until dropped, closed by its sender
    // (Channel::close: the page is told after the last message, {"c":id,"end":true}) or the
    // page reloads.
    ChannelPtr open_channel(std::uint64_t id);
    // The page let the channel go: its sends answer false. The id is kept only until the
    // sender closes the channel (a channel that has ended is not kept at all).
    void drop_channel(std::uint64_t id);
    // The ids kept as dropped or given up, whose senders have not closed them yet.
    std::size_t dropped_channels() const;
    // The channels of this page that are neither dropped nor closed.
    std::size_t open_channels() const;

    // A native event to the page: delivered when a listener for it exists, else kept until
    // the first listen.
    void emit(std::string_view event, const Json& payload);
    std::uint64_t listen(const std::string& event);
    void unlisten(std::string_view event, std::uint64_t id);
    bool has_listener(std::string_view event) const;
    // A request to close the window: while the page listens to kCloseRequestedEvent it gets
    // that event and decides (true: hold the close back); otherwise the window closes.
    bool forward_close_request();

    // The page (re)loaded: its channels and listeners are gone.
    void reset_page();
    // The window is gone: every send answers false from now on.
    void close();

    // Main thread: the queued items as one batch text, nullopt when nothing is queued.
    std::optional<std::string> take_batch();

    // Channel sends waiting for the queue to be taken.
    std::size_t waiting() const;

private:
    DeliveryHub(Scheduler scheduler, DeliveryBounds bounds)
        : scheduler_(std::move(scheduler)), bounds_(bounds), main_thread_(std::this_thread::get_id()) {}
    class ChannelImpl;
    bool send_on(std::uint64_t generation, std::uint64_t id, const Json& message);
    void end_on(std::uint64_t generation, std::uint64_t id);
    // With the lock held: a send on this channel may still reach the page.
    bool live_locked(std::uint64_t generation, std::uint64_t id) const;
    // Appends one item, given in pieces, to the queue.
    void push_locked(std::initializer_list<std::string_view> item, bool& schedule);

    Scheduler scheduler_;
    const DeliveryBounds bounds_;
    const std::thread::id main_thread_;
    mutable std::mutex mutex_;
    std::condition_variable taken_;  // the queue was taken or emptied, or a channel died
    std::size_t waiting_ = 0;
    std::string queue_;  // "[" and the queued items joined by ",", or empty
    bool scheduled_ = false;
    bool closed_ = false;
    std::uint64_t generation_ = 0;
    std::set<std::uint64_t> dropped_;
    std::set<std::uint64_t> open_;
    std::uint64_t next_listener_ = 1;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
    std::map<std::string, std::vector<std::string>, std::less<>> pending_events_;
};

// Paces the hub's batches into the page, on the main thread: one script call on its way at a
// time. What is queued while nothing is on its way goes at once; what arrives while a call is on
// its way goes, all of it in one batch, as soon as the page has run that call. So a message waits
// for at most one call ahead of it (a stream's events reach the page as they come), a flood costs
// the page one call per round trip however many messages it brings, and the page is never
// handed a second call before it has run the first. Batches go in the order taken, each whole.
class DeliveryPacer {
public:
    struct Hooks {
        // The hub's queue as one batch, nullopt when empty.
        std::function<std::optional<std::string>()> take;
        // Calls the page with the batch; `done` runs once the page has run it (or cannot).
        std::function<void(std::string batch, std::function<void()> done)> deliver;
    };
    explicit DeliveryPacer(Hooks hooks) : hooks_(std::move(hooks)) {}
    DeliveryPacer(const DeliveryPacer&) = delete;
    DeliveryPacer& operator=(const DeliveryPacer&) = delete;

    // Something is queued (the hub's scheduler, brought to the main thread).
    void wake();

    bool in_flight() const { return in_flight_; }

private:
    void send();
    void done();

    Hooks hooks_;
    bool in_flight_ = false;  // a batch is on its way to the page
    bool woken_ = false;      // something was queued while a batch was on its way
};

}  // namespace orvik::shell

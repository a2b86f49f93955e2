#pragma once
// Channel messages and native events on their way to the page. Any thread queues; the main
// thread takes the whole queue as one batch (a JSON text of an array) per main-loop turn.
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
#include <vector>

#include "core/json.hpp"
#include "core/call.hpp"

namespace orvik::shell {

// The native event of a request to close the window, sent while the page listens to it.
inline constexpr char kCloseRequestedEvent[] = "close-requested";

class DeliveryHub : public std::enable_shared_from_this<DeliveryHub> {
public:
    // Called (from any thread) when the queue becomes non-empty: arrange one take_batch() on
    // the main thread.
    using Scheduler = std::function<void()>;

    static std::shared_ptr<DeliveryHub> create(Scheduler scheduler);

    // A channel the page made (id from the page), valid until dropped or the page reloads.
    ChannelPtr open_channel(std::uint64_t id);
    void drop_channel(std::uint64_t id);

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

private:
    explicit DeliveryHub(Scheduler scheduler) : scheduler_(std::move(scheduler)) {}
    class ChannelImpl;
    bool send_on(std::uint64_t generation, std::uint64_t id, const Json& message);
    // Appends one item, given in pieces, to the queue.
    void push_locked(std::initializer_list<std::string_view> item, bool& schedule);

    Scheduler scheduler_;
    mutable std::mutex mutex_;
    std::string queue_;  // "[" and the queued items joined by ",", or empty
    bool scheduled_ = false;
    bool closed_ = false;
    std::uint64_t generation_ = 0;
    std::set<std::uint64_t> dropped_;
    std::uint64_t next_listener_ = 1;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
    std::map<std::string, std::vector<std::string>, std::less<>> pending_events_;
};

}  // namespace orvik::shell

#include "shell/delivery.hpp"

#include <atomic>

namespace orvik::shell {

class DeliveryHub::ChannelImpl final : public Channel {
public:
    ChannelImpl(std::weak_ptr<DeliveryHub> hub, std::uint64_t generation, std::uint64_t id)
        : hub_(std::move(hub)), generation_(generation), id_(id) {}
    bool send(const Json& message) override {
        if (ended_.load()) return false;
        auto hub = hub_.lock();
        return hub && hub->send_on(generation_, id_, message);
    }
    void close() override {
        if (ended_.exchange(true)) return;
        if (auto hub = hub_.lock()) hub->end_on(generation_, id_);
    }

private:
    std::atomic<bool> ended_{false};
    std::weak_ptr<DeliveryHub> hub_;
    std::uint64_t generation_;
    std::uint64_t id_;
};

std::shared_ptr<DeliveryHub> DeliveryHub::create(Scheduler scheduler, DeliveryBounds bounds) {
    return std::shared_ptr<DeliveryHub>(new DeliveryHub(std::move(scheduler), bounds));
}

ChannelPtr DeliveryHub::open_channel(std::uint64_t id) {
    // A dropped id stays dead while its sender is at work (the page never reuses ids).
    std::lock_guard lock(mutex_);
    if (!closed_ && !dropped_.count(id)) open_.insert(id);
    return std::make_shared<ChannelImpl>(weak_from_this(), generation_, id);
}

void DeliveryHub::drop_channel(std::uint64_t id) {
    {
        std::lock_guard lock(mutex_);
        // Only a channel with its sender still at work is kept as dropped (until that sender
        // closes it); one that has ended already has nothing left to refuse.
        if (open_.erase(id)) dropped_.insert(id);
    }
    taken_.notify_all();
}

std::size_t DeliveryHub::dropped_channels() const {
    std::lock_guard lock(mutex_);
    return dropped_.size();
}

std::size_t DeliveryHub::open_channels() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

void DeliveryHub::end_on(std::uint64_t generation, std::uint64_t id) {
    // Queued behind the channel's last message; never waits, even from a stream's thread: the
    // item is small and the sender is done.
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || generation != generation_) return;
        // A dropped (or given up) channel's sender is done: its id need not be kept any more,
        // the sender's own channel refuses every later send.
        if (dropped_.erase(id)) return;
        open_.erase(id);
        push_locked({"{\"c\":", std::to_string(id), ",\"end\":true}"}, schedule);
    }
    if (schedule) scheduler_();
}

void DeliveryHub::push_locked(std::initializer_list<std::string_view> item, bool& schedule) {
    queue_ += queue_.empty() ? '[' : ',';
    for (std::string_view piece : item) queue_ += piece;
    if (!scheduled_) {
        scheduled_ = true;
        schedule = true;
    }
}

bool DeliveryHub::send_on(std::uint64_t generation, std::uint64_t id, const Json& message) {
    std::string body;
    try {
        body = dump_compact(message);
    } catch (...) {
        return false;  // not serialisable (invalid UTF-8)
    }
    const std::string head = "{\"c\":" + std::to_string(id) + ",\"m\":";
    bool schedule = false;
    {
        std::unique_lock lock(mutex_);
        if (!live_locked(generation, id)) return false;
        if (queue_.size() > bounds_.queue_bytes && std::this_thread::get_id() != main_thread_) {
            // A take is on its way: the queue is not empty, so one is scheduled or a delivery
            // is in flight and takes the queue when the page has run it.
            ++waiting_;
            bool woken = taken_.wait_for(lock, bounds_.wait, [&] {
                return queue_.size() <= bounds_.queue_bytes || !live_locked(generation, id);
            });
            --waiting_;
            if (!woken) {
                // Given up: no later message may reach the page (it would miss this one), and
                // the page is told the channel has ended, behind what it has not taken yet.
                dropped_.insert(id);
                open_.erase(id);
                push_locked({"{\"c\":", std::to_string(id), ",\"end\":true}"}, schedule);
                lock.unlock();
                if (schedule) scheduler_();
                return false;
            }
            if (!live_locked(generation, id)) return false;
        }
        push_locked({head, body, "}"}, schedule);
    }
    if (schedule) scheduler_();
    return true;
}

bool DeliveryHub::live_locked(std::uint64_t generation, std::uint64_t id) const {
    return !closed_ && generation == generation_ && !dropped_.count(id);
}

void DeliveryHub::emit(std::string_view event, const Json& payload) {
    std::string item;
    try {
        item = "{\"e\":" + dump_compact(Json(std::string(event))) + ",\"p\":" + dump_compact(payload) + "}";
    } catch (...) {
        return;
    }
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        auto it = listeners_.find(event);
        if (it == listeners_.end() || it->second.empty()) {
            pending_events_[std::string(event)].push_back(std::move(item));
            return;
        }
        push_locked({item}, schedule);
    }
    if (schedule) scheduler_();
}

std::uint64_t DeliveryHub::listen(const std::string& event) {
    bool schedule = false;
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = next_listener_++;
        listeners_[event].insert(id);
        auto it = pending_events_.find(event);
        if (it != pending_events_.end()) {
            for (const auto& item : it->second) push_locked({item}, schedule);
            pending_events_.erase(it);
        }
    }
    if (schedule) scheduler_();
    return id;
}

void DeliveryHub::unlisten(std::string_view event, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(event);
    if (it == listeners_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) listeners_.erase(it);
}

bool DeliveryHub::has_listener(std::string_view event) const {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(event);
    return it != listeners_.end() && !it->second.empty();
}

bool DeliveryHub::forward_close_request() {
    if (!has_listener(kCloseRequestedEvent)) return false;
    emit(kCloseRequestedEvent, nullptr);
    return true;
}

void DeliveryHub::reset_page() {
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        dropped_.clear();
        open_.clear();
        listeners_.clear();
        queue_.clear();  // meant for the page that is gone
    }
    taken_.notify_all();
}

void DeliveryHub::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    taken_.notify_all();
}

std::optional<std::string> DeliveryHub::take_batch() {
    std::string batch;
    bool wake;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        scheduled_ = false;
        wake = waiting_ > 0;
    }
    if (wake) taken_.notify_all();
    if (batch.empty()) return std::nullopt;
    batch += ']';
    return batch;
}

std::size_t DeliveryHub::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void DeliveryPacer::wake() {
    if (in_flight_) {
        woken_ = true;  // goes when the page has run the batch on its way
        return;
    }
    send();
}

void DeliveryPacer::send() {
    auto batch = hooks_.take();
    if (!batch) return;
    in_flight_ = true;
    hooks_.deliver(std::move(*batch), [this] { done(); });
}

void DeliveryPacer::done() {
    in_flight_ = false;
    if (!woken_) return;
    woken_ = false;
    send();
}

}  // namespace orvik::shell

#include "core/probe.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace orvik {

struct DeadlineProbe::Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> result;
    Clock::time_point deadline;
};

DeadlineProbe::DeadlineProbe(std::function<bool()> work, Clock::time_point deadline)
    : slot_(std::make_shared<Slot>()) {
    slot_->deadline = deadline;
    try {
        std::thread([slot = slot_, work = std::move(work)] {
            bool ok = work();
            std::lock_guard g(slot->mutex);
            slot->result = ok && Clock::now() <= slot->deadline;
            slot->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        slot_->result = false;
    }
}

bool DeadlineProbe::answer() const {
    std::unique_lock lk(slot_->mutex);
    slot_->cv.wait_until(lk, slot_->deadline, [&] { return slot_->result.has_value(); });
    return slot_->result.value_or(false);
}

}  // namespace orvik

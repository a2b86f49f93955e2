/*
 * Runs a yes-or-no job on a detached thread and lets callers wait for its result until a deadline.
 * The constructor passes the job to start_detached; the thread stores the result in the Slot under
 * its mutex and wakes those waiting in answer(). Thread and probe share ownership of the Slot, so
 * it lives until the later of them is done.
 */
#include "core/probe.hpp"

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace orvik {

namespace {

void* run_job(void* data) noexcept {
    // Frees the job, with its share of the Slot, on return. An exception leaving the job ends the
    // program, as run_job is noexcept.
    std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
    (*job)();
    return nullptr;
}

// Starts `job` on a detached thread with the probe stack; false when the system refuses.
bool start_detached(std::function<void()> job) {
    auto owned = std::make_unique<std::function<void()>>(std::move(job));
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    bool started = pthread_attr_setstacksize(&attr, kProbeStackBytes) == 0 &&
                   pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                   pthread_create(&thread, &attr, run_job, owned.get()) == 0;
    pthread_attr_destroy(&attr);
    // Until this point a failure leaves the job with `owned`, which frees it.
    if (started) owned.release();  // the thread owns it now
    return started;
}

}  // namespace

struct DeadlineProbe::Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> result;
    Clock::time_point deadline;
};

DeadlineProbe::DeadlineProbe(std::function<bool()> work, Clock::time_point deadline)
    : slot_(std::make_shared<Slot>()) {
    slot_->deadline = deadline;
    bool started = start_detached([slot = slot_, work = std::move(work)] {
        bool ok = work();
        std::lock_guard g(slot->mutex);
        // A late yes is stored as no, so answer() called after the deadline still gives no.
        slot->result = ok && Clock::now() <= slot->deadline;
        slot->cv.notify_all();
    });
    if (!started) slot_->result = false;
}

bool DeadlineProbe::answer() const {
    std::unique_lock lk(slot_->mutex);
    slot_->cv.wait_until(lk, slot_->deadline, [&] { return slot_->result.has_value(); });
    return slot_->result.value_or(false);
}

}  // namespace orvik

/*
 * Runs jobs on detached threads that share one queue under mutex_. submit wakes a waiting worker
 * or starts another, and worker takes jobs oldest first. A worker leaves after 10 seconds without
 * work or, once shutdown was called, when the queue is empty.
 */
#include "shell/pool.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace orvik::shell {

BlockingPool& BlockingPool::instance() {
    static BlockingPool* pool = new BlockingPool();  // lives until exit; workers may outlive main
    return *pool;
}

bool BlockingPool::submit(Job job) {
    std::unique_lock lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
    // A woken worker still counts as idle until it gets the mutex, so idle_ is compared with the
    // queue, new job included: 2 idle and 2 queued is enough, while a third job starts a thread.
    if (idle_ >= queue_.size()) {
        cv_.notify_one();
        return true;
    }
    ++threads_;
    lock.unlock();
    try {
        std::thread([this] { worker(); }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn a blocking pool thread: %s\n", e.what());
        std::abort();
    }
    return true;
}

void BlockingPool::worker() {
    using namespace std::chrono_literals;
    std::unique_lock lock(mutex_);
    for (;;) {
        while (queue_.empty()) {
            ++idle_;
            bool woke = cv_.wait_for(lock, 10s, [this] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke || (stopping_ && queue_.empty())) {
                --threads_;
                return;
            }
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        // Destroys the job's captures while unlocked, so a destructor that calls submit does not
        // deadlock.
        job = nullptr;
        lock.lock();
    }
}

void BlockingPool::shutdown() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
}
}  // namespace orvik::shell

/*
 * Runs queued jobs on detached workers whose number follows demand. submit queues a job and wakes
 * an idle worker, the manager thread, or both; the manager starts the missing workers, and each
 * worker takes jobs until it has been idle too long or the pool stops with an empty queue. The
 * queue and the counters are shared under one mutex, which is released while threads are started
 * and jobs run.
 */
#include "runtime/pool.hpp"

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace orvik::runtime {

namespace {

constexpr auto kIdleRetire = std::chrono::seconds(10);

void spawn_detached(std::function<void()> fn) {
    try {
        std::thread(std::move(fn)).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn a blocking pool thread: %s\n", e.what());
        std::abort();
    }
}

}  // namespace

BlockingPool& BlockingPool::instance() {
    static BlockingPool* pool = new BlockingPool();  // lives until exit; workers may outlive main
    return *pool;
}

BlockingPool::BlockingPool(Spawner spawn, std::size_t max_threads)
    : spawn_(spawn ? std::move(spawn) : Spawner(spawn_detached)), max_threads_(max_threads ? max_threads : 1) {
    try {
        manager_ = std::thread([this] { manager(); });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn the blocking pool's manager: %s\n", e.what());
        std::abort();
    }
}

BlockingPool::~BlockingPool() {
    shutdown();
    // The manager is joined first because it may still be starting workers; after that the counts
    // can only fall to zero.
    manager_.join();
    std::unique_lock lock(mutex_);
    gone_cv_.wait(lock, [this] { return threads_ == 0 && starting_ == 0; });
}

bool BlockingPool::submit(Job job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
    if (idle_ > 0) work_cv_.notify_one();
    // With two idle workers, none starting and three jobs queued, 3 > 2 wakes the manager,
    // provided the bound leaves room.
    if (queue_.size() > idle_ + starting_ && threads_ + starting_ < max_threads_) manager_cv_.notify_one();
    return true;
}

// Workers the queue needs beyond those idle or starting, within the bound.
std::size_t BlockingPool::shortfall() const {
    std::size_t coming = idle_ + starting_;
    // With 5 queued, 1 idle, 1 starting, 2 threads and a bound of 4, coming is 2 and room is 1, so
    // one worker is asked for and not three.
    std::size_t room = max_threads_ - std::min(max_threads_, threads_ + starting_);
    return queue_.size() > coming ? std::min(queue_.size() - coming, room) : 0;
}

void BlockingPool::manager() {
    std::unique_lock lock(mutex_);
    for (;;) {
        manager_cv_.wait(lock, [this] { return stopping_ || shortfall() > 0; });
        std::size_t wanted = shortfall();
        if (wanted == 0) return;  // stopping, and every queued job has a worker coming
        // Counted before the lock is released, so the same jobs are not counted as a shortfall
        // again while the threads start.
        starting_ += wanted;
        lock.unlock();
        for (std::size_t i = 0; i < wanted; ++i) spawn_([this] { worker(); });
        lock.lock();
    }
}

void BlockingPool::worker() {
    std::unique_lock lock(mutex_);
    --starting_;
    ++threads_;
    for (;;) {
        while (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woke = work_cv_.wait_for(lock, kIdleRetire, [this] { return !queue_.empty() || stopping_; });
            --idle_;
            // Timed out with no job and no stop: this leaves the inner loop, and the empty queue
            // then ends the worker.
            if (!woke) break;
        }
        if (queue_.empty()) break;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        // Destroys the job's captures while unlocked, so their destructors may call back into the
        // pool without deadlock.
        job = nullptr;
        lock.lock();
    }
    --threads_;
    if (threads_ == 0 && starting_ == 0) gone_cv_.notify_all();
}

void BlockingPool::shutdown() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    work_cv_.notify_all();
    manager_cv_.notify_all();
}

BlockingPool::Stats BlockingPool::stats() const {
    std::lock_guard lock(mutex_);
    return Stats{threads_, idle_, queue_.size()};
}

}  // namespace orvik::runtime

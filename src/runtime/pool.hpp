#pragma once
// The elastic blocking pool: one job per call, a new thread whenever every worker is busy (up
// to a bound; further jobs wait in the queue), idle workers retire after a while. Submitting
// costs the caller a queue push and a wake-up; new threads are started by the pool's own
// manager thread, never by the caller, so a burst of blocked jobs does not hold up the thread
// that submits them (the main thread).
//
// The bound keeps a flood of calls that all wait (a box that accepts connections and never
// answers) from exhausting the process's threads and file descriptors: each box request holds
// three descriptors, and a process out of descriptors loses its webview.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvik::runtime {

class BlockingPool {
public:
    using Job = std::function<void()>;
    // Starts a detached thread running the given function. The default uses std::thread; a
    // thread that cannot be started ends the process.
    using Spawner = std::function<void(std::function<void()>)>;

    // The process-wide pool the app and orvik-dispatch use.
    static BlockingPool& instance();

    static constexpr std::size_t kDefaultMaxThreads = 512;

    explicit BlockingPool(Spawner spawn = {}, std::size_t max_threads = kDefaultMaxThreads);
    // Stops taking jobs and waits until every worker has left: a pool must outlive every job
    // it took (the process-wide one is never destroyed).
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues the job for a worker. Gives false when the pool is shutting down (the job was not
    // taken and will never run).
    bool submit(Job job);

    // Stops taking jobs; queued and running jobs finish.
    void shutdown();

    struct Stats {
        std::size_t threads = 0;  // workers alive, busy or idle
        std::size_t idle = 0;
        std::size_t queued = 0;
    };
    Stats stats() const;

private:
    void manager();
    void worker();
    std::size_t shortfall() const;  // with the lock held

    Spawner spawn_;
    const std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable work_cv_;     // workers wait here for jobs
    std::condition_variable manager_cv_;  // the manager waits here for a shortfall of workers
    std::condition_variable gone_cv_;     // the destructor waits here for the last worker
    std::deque<Job> queue_;
    std::size_t threads_ = 0;
    std::size_t starting_ = 0;  // spawned, not yet taking jobs
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::thread manager_;
};

}  // namespace orvik::runtime

#pragma once
// The elastic blocking pool: one job per call, a new thread whenever every worker is busy,
// idle workers retire after a while.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace orvik::shell {

class BlockingPool {
public:
    using Job = std::function<void()>;

    // The process-wide pool the app and orvik-dispatch use.
    static BlockingPool& instance();

    // A pool must outlive every job it took (the process-wide one is never destroyed).
    BlockingPool() = default;
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs the job on a worker. Gives false when the pool is shutting down (the job was not
    // taken and will never run). A thread that cannot be started ends the process.
    bool submit(Job job);

    // Stops taking jobs; running jobs finish.
    void shutdown();

private:
    void worker();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace orvik::shell

// The blocking pool: elastic, one thread per blocked job, and the submitter never starts one.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/pool.hpp"

using orvik::runtime::BlockingPool;
using namespace std::chrono_literals;

namespace {

// Records which threads started workers.
struct SpawnLog {
    std::mutex mutex;
    std::vector<std::thread::id> by;
    // The returned function holds a pointer to this log, so the log has to outlive the pool that
    // calls it; the tests declare it first.
    BlockingPool::Spawner spawner() {
        return [this](std::function<void()> fn) {
            {
                // The id is taken before the new thread exists, so it names the thread that asked
                // for the worker, not the worker.
                std::lock_guard lock(mutex);
                by.push_back(std::this_thread::get_id());
            }
            std::thread(std::move(fn)).detach();
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return by.size();
    }
};

// A gate the jobs wait at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::size_t waiting = 0;
    void pass() {
        std::unique_lock lock(mutex);
        // Not lowered when a job leaves, so it counts arrivals, jobs already let through included.
        ++waiting;
        // Test and jobs share one condition variable: waking a single waiter could pick a parked
        // job and leave the test asleep.
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    bool wait_for_waiting(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 30s, [&] { return waiting >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

template <typename Pred>
bool eventually(Pred pred) {
    // 3000 tries of 10 ms give a condition about 30 seconds, plus the time the predicate takes,
    // before the answer is false.
    for (int i = 0; i < 3000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

TEST(BlockingPool, EveryBlockedJobGetsAThreadStartedByThePoolNotTheCaller) {
    SpawnLog log;
    Gate gate;
    std::atomic<int> done{0};
    constexpr std::size_t kJobs = 300;
    {
        BlockingPool pool(log.spawner());
        for (std::size_t i = 0; i < kJobs; ++i)
            ASSERT_TRUE(pool.submit([&] {
                gate.pass();
                ++done;
            }));
        // All of them run at once: none waits behind another blocked job.
        ASSERT_TRUE(gate.wait_for_waiting(kJobs));
        EXPECT_EQ(pool.stats().threads, kJobs);
        gate.release();
        ASSERT_TRUE(eventually([&] { return done == static_cast<int>(kJobs); }));
    }
    ASSERT_EQ(log.count(), kJobs);
    for (auto id : log.by) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(BlockingPool, BeyondTheBoundJobsWaitInTheQueue) {
    SpawnLog log;
    Gate gate;
    std::atomic<int> done{0};
    {
        BlockingPool pool(log.spawner(), 4);
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(pool.submit([&] {
                gate.pass();
                ++done;
            }));
        ASSERT_TRUE(gate.wait_for_waiting(4));
        std::this_thread::sleep_for(50ms);  // room for a wrong fifth thread to show
        EXPECT_EQ(pool.stats().threads, 4u);
        // Ten jobs less the four held at the gate leaves six. Once open the gate stays open, so
        // the same four threads run the rest and the spawn count is still 4 at the end.
        EXPECT_EQ(pool.stats().queued, 6u);
        gate.release();
        ASSERT_TRUE(eventually([&] { return done == 10; }));
    }
    EXPECT_EQ(log.count(), 4u);
}

TEST(BlockingPool, AnIdleWorkerTakesTheNextJob) {
    SpawnLog log;
    BlockingPool pool(log.spawner());
    for (int i = 0; i < 20; ++i) {
        std::atomic<bool> ran{false};
        ASSERT_TRUE(pool.submit([&] { ran = true; }));
        // The job sets ran before its worker is idle again. Submitting on ran alone could find no
        // idle worker and start a second thread, and the count of 1 below would fail.
        ASSERT_TRUE(eventually([&] { return ran.load() && pool.stats().idle == 1; }));
    }
    EXPECT_EQ(log.count(), 1u);
    EXPECT_EQ(pool.stats().threads, 1u);
}

TEST(BlockingPool, ShutdownRefusesNewJobsAndFinishesQueuedOnes) {
    std::atomic<int> done{0};
    Gate gate;
    {
        BlockingPool pool;
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(pool.submit([&] {
                gate.pass();
                ++done;
            }));
        ASSERT_TRUE(gate.wait_for_waiting(5));
        pool.shutdown();
        // A job taken here in spite of the shutdown would leave done at 105 instead of 5.
        EXPECT_FALSE(pool.submit([&] { done += 100; }));
        gate.release();
    }  // the destructor waits for the running jobs
    EXPECT_EQ(done, 5);
}

#include "runtime/blocking_pool.hpp"

#include "main/child_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace plovin::runtime {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// Jobs that hold their thread until the test lets them go.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};

    BlockingPool::Job job() {
        return [this] {
            ++started;
            std::unique_lock lock(mutex);
            cv.wait(lock, [this] { return open; });
            ++finished;
        };
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

TEST(BlockingPool, GrowsOnDemandToItsBoundQueuesBeyondItAndEndsIdleThreads) {
    BlockingPool pool({.max_threads = 8, .keep_alive = 50ms});
    Gate gate;
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(pool.post(gate.job()));
    ASSERT_TRUE(wait_until([&] { return gate.started == 8; }, 30s));
    // Every thread holds a job: the four others wait for one to come free.
    EXPECT_EQ(pool.threads(), 8U);
    EXPECT_EQ(pool.busy(), 8U);
    EXPECT_EQ(gate.started, 8);
    gate.release();
    ASSERT_TRUE(wait_until([&] { return gate.finished == 12; }, 30s));
    // Idle for their keep-alive, the threads end.
    EXPECT_TRUE(wait_until([&] { return pool.threads() == 0; }, 30s)) << pool.threads();
    // And the pool makes a new one for the next job.
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.post([&] { ran = true; }));
    EXPECT_TRUE(wait_until([&] { return ran.load(); }, 30s));
}

// The reason the pool grows: a short job does not wait for long holders.
TEST(BlockingPool, AShortJobRunsAtOnceWhileManyLongOnesHoldTheirThreads) {
    BlockingPool pool;
    Gate gate;
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(pool.post(gate.job()));
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.post([&] { ran = true; }));
    EXPECT_TRUE(wait_until([&] { return ran.load(); }, 30s));
    EXPECT_EQ(gate.finished, 0);
    EXPECT_GE(pool.threads(), 65U);
    gate.release();
    EXPECT_TRUE(wait_until([&] { return gate.finished == 64; }, 30s));
}

// A job goes to the thread that became idle last; the one idle longest is
// left to its keep-alive.
TEST(BlockingPool, AJobGoesToTheThreadThatBecameIdleLast) {
    BlockingPool pool({.max_threads = 4, .keep_alive = 10s});
    Gate first, second;
    std::mutex mutex;
    std::vector<std::thread::id> ran_on;
    auto noted = [&](BlockingPool::Job job) {
        return [&, job = std::move(job)]() mutable {
            {
                std::lock_guard lock(mutex);
                ran_on.push_back(std::this_thread::get_id());
            }
            job();
        };
    };
    ASSERT_TRUE(pool.post(noted(first.job())));
    ASSERT_TRUE(pool.post(noted(second.job())));
    ASSERT_TRUE(wait_until([&] { return first.started == 1 && second.started == 1; }, 30s));
    first.release();
    ASSERT_TRUE(wait_until([&] { return pool.busy() == 1; }, 30s));
    second.release();
    ASSERT_TRUE(wait_until([&] { return pool.busy() == 0; }, 30s));
    ASSERT_EQ(pool.threads(), 2U);
    std::promise<std::thread::id> third;
    ASSERT_TRUE(pool.post([&] { third.set_value(std::this_thread::get_id()); }));
    auto on = third.get_future();
    ASSERT_EQ(on.wait_for(30s), std::future_status::ready);
    std::lock_guard lock(mutex);
    ASSERT_EQ(ran_on.size(), 2U);
    EXPECT_NE(ran_on[0], ran_on[1]);
    EXPECT_EQ(on.get(), ran_on[1]) << "not the thread that became idle last";
}

TEST(BlockingPool, AStoppedPoolTakesNothingAndItsJoinWaitsOnlyUntilItsDeadline) {
    BlockingPool pool({.max_threads = 2, .keep_alive = 10s});
    Gate gate;
    ASSERT_TRUE(pool.post(gate.job()));
    ASSERT_TRUE(wait_until([&] { return gate.started == 1; }, 30s));
    std::atomic<bool> queued_ran{false};
    ASSERT_TRUE(pool.post(gate.job()));
    pool.stop();
    EXPECT_FALSE(pool.post([&] { queued_ran = true; }));
    // A job still running keeps the join from completing by its deadline.
    EXPECT_FALSE(pool.join_until(BlockingPool::Clock::now() + 100ms));
    gate.release();
    EXPECT_TRUE(pool.join_until(BlockingPool::Clock::now() + 30s));
    EXPECT_EQ(pool.threads(), 0U);
    EXPECT_FALSE(queued_ran.load());
}

}  // namespace
}  // namespace plovin::runtime

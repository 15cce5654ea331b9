// The runtime's pool for blocking work: threads made on demand, up to a
// bound, and ended after they have been idle for a while.
//
// A job posted while no thread is idle gets a new thread as long as the
// pool is below its bound; at the bound it waits in a FIFO queue. So a job
// never queues behind long holders (transfers, process waits, the key
// listener) while the pool has room. A job is handed to the thread that
// became idle last: its caches are the warmest, and the threads idle longest
// are the ones whose keep-alive runs out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace plovin::runtime {

struct BlockingPoolOptions {
    std::size_t max_threads = 512;
    // An idle thread ends after this long without work.
    std::chrono::milliseconds keep_alive{10000};
};

class BlockingPool {
public:
    using Job = std::move_only_function<void()>;
    using Clock = std::chrono::steady_clock;

    explicit BlockingPool(BlockingPoolOptions options = {});
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `job`; false (the job dropped) once the pool is stopped.
    bool post(Job job);

    // Refuses new jobs and drops the queued ones; running jobs go on.
    void stop();
    // Waits until every thread has ended; false when some still run at
    // `deadline` (they are left to the process's end).
    bool join_until(Clock::time_point deadline);
    void join();

    std::size_t threads() const;  // living threads
    std::size_t busy() const;     // threads running a job

private:
    void run_thread();
    void reap_locked(std::vector<std::thread>& out);

    // An idle thread's place: it waits on its own condition until woken.
    struct Idle {
        std::condition_variable cv;
        bool woken = false;
    };

    BlockingPoolOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable ended_cv_;  // join waits here
    std::deque<Job> queue_;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> ended_;  // threads that left their loop, to be joined
    // The threads waiting for work, the latest last; shared, so that a
    // thread woken after the lock is released may have left already.
    std::vector<std::shared_ptr<Idle>> idle_;
    bool stopped_ = false;
};

}  // namespace plovin::runtime

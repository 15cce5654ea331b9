#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <system_error>

namespace plovin::runtime {

BlockingPool::BlockingPool(BlockingPoolOptions options) : options_(options) {
    options_.max_threads = std::max<std::size_t>(1, options_.max_threads);
}

BlockingPool::~BlockingPool() {
    stop();
    join();
}

bool BlockingPool::post(Job job) {
    std::vector<std::thread> reaped;
    bool run_here = false;
    std::shared_ptr<Idle> woken;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        reap_locked(reaped);
        queue_.push_back(std::move(job));
        if (!idle_.empty()) {
            woken = std::move(idle_.back());
            idle_.pop_back();
            woken->woken = true;
        } else if (threads_.size() < options_.max_threads) {
            try {
                std::thread t([this] { run_thread(); });
                const auto id = t.get_id();
                threads_.emplace(id, std::move(t));
            } catch (const std::system_error&) {
                // No thread could be made: a thread of the pool takes the job
                // when it is free; without any, it runs here.
                if (threads_.empty()) {
                    job = std::move(queue_.back());
                    queue_.pop_back();
                    run_here = true;
                }
            }
        }
    }
    // Told once the lock is free, so that it does not wake only to wait for it.
    if (woken) woken->cv.notify_one();
    for (auto& t : reaped) t.join();
    if (run_here) job();
    return true;
}

void BlockingPool::run_thread() {
    const auto me = std::make_shared<Idle>();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!queue_.empty()) {
            Job job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                // A job reports its own failures; nothing may end the thread.
            }
            job = nullptr;  // its captures go before the lock is taken again
            lock.lock();
            continue;
        }
        if (stopped_) break;
        me->woken = false;
        idle_.push_back(me);
        const bool woken = me->cv.wait_for(lock, options_.keep_alive, [&] { return me->woken || stopped_; });
        if (me->woken) continue;  // handed a job (another thread may have taken it first)
        std::erase(idle_, me);
        if (!woken && queue_.empty()) break;  // idle for the whole keep-alive
    }
    // Leaves its handle to whoever joins next.
    auto self = threads_.find(std::this_thread::get_id());
    if (self != threads_.end()) {
        ended_.push_back(std::move(self->second));
        threads_.erase(self);
    }
    ended_cv_.notify_all();
}

void BlockingPool::reap_locked(std::vector<std::thread>& out) {
    for (auto& t : ended_) out.push_back(std::move(t));
    ended_.clear();
}

void BlockingPool::stop() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        dropped.swap(queue_);
        for (const auto& idle : idle_) idle->cv.notify_one();
    }
}

bool BlockingPool::join_until(Clock::time_point deadline) {
    std::vector<std::thread> reaped;
    bool all = false;
    {
        std::unique_lock lock(mutex_);
        all = ended_cv_.wait_until(lock, deadline, [this] { return threads_.empty(); });
        reaped.swap(ended_);
    }
    for (auto& t : reaped) t.join();
    return all;
}

void BlockingPool::join() {
    std::vector<std::thread> reaped;
    {
        std::unique_lock lock(mutex_);
        ended_cv_.wait(lock, [this] { return threads_.empty(); });
        reaped.swap(ended_);
    }
    for (auto& t : reaped) t.join();
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

std::size_t BlockingPool::busy() const {
    std::lock_guard lock(mutex_);
    return threads_.size() - idle_.size();
}

}  // namespace plovin::runtime

// One-shot wake-up used by every waiting primitive of the runtime.
//
// A waiting coroutine parks on a Waker; whoever changes the state it waits
// for fires the Waker, and the coroutine re-checks that state. Consumption
// always happens in the woken coroutine itself, so a Waker that fires for
// nothing (for example the losing side of a select) takes nothing away.
#pragma once

#include <boost/asio.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace plovin::runtime {

namespace asio = boost::asio;

template <class T>
using Async = asio::awaitable<T>;

class Waker {
public:
    // Fires once; returns false when it had already fired or been cancelled.
    bool fire() { return finish(false); }
    bool cancel() { return finish(true); }

    bool fired() const {
        std::lock_guard lock(mutex_);
        return done_;
    }

    void set_resume(std::move_only_function<void(bool cancelled)> resume) {
        std::unique_lock lock(mutex_);
        if (done_) {
            bool cancelled = cancelled_;
            lock.unlock();
            resume(cancelled);
            return;
        }
        resume_ = std::move(resume);
    }

private:
    bool finish(bool cancelled) {
        std::move_only_function<void(bool)> resume;
        {
            std::lock_guard lock(mutex_);
            if (done_) return false;
            done_ = true;
            cancelled_ = cancelled;
            resume = std::move(resume_);
        }
        if (resume) resume(cancelled);
        return true;
    }

    mutable std::mutex mutex_;
    bool done_ = false;
    bool cancelled_ = false;
    std::move_only_function<void(bool)> resume_;
};

using WakerPtr = std::shared_ptr<Waker>;

namespace detail {
// Parks an asio completion handler on a waker. A named type rather than a
// lambda: the initiation outlives the co_await expression that creates it.
struct WakeInitiation {
    template <class Handler>
    void operator()(Handler handler, WakerPtr waker) const {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([w = std::weak_ptr<Waker>(waker)](asio::cancellation_type) {
                if (auto s = w.lock()) s->cancel();
            });
        }
        // The resumption is queued as a continuation: fired on a worker, the
        // woken task runs on that worker once the running handler returns,
        // without waking another thread; fired elsewhere, it is posted.
        auto ex = asio::get_associated_executor(handler);
        waker->set_resume([h = std::move(handler), ex](bool c) mutable {
            asio::defer(ex, [h = std::move(h), c]() mutable { std::move(h)(c); });
        });
    }
};
}  // namespace detail

// Suspends the calling coroutine until `waker` fires. Returns true when it
// was woken, false when the operation was cancelled (asio per-operation
// cancellation, as used by task abort and the awaitable operators).
inline Async<bool> wait_for_wake(WakerPtr waker) {
    const bool cancelled = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        detail::WakeInitiation{}, asio::use_awaitable, waker);
    co_return !cancelled;
}

// Blocks a plain (non-runtime) thread until `waker` fires.
inline void block_for_wake(const WakerPtr& waker) {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    waker->set_resume([&](bool) {
        std::lock_guard lock(m);
        woken = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return woken; });
}

// A list of parked wakers; fires them all outside the caller's lock.
class WakerList {
public:
    void add(WakerPtr w) { wakers_.push_back(std::move(w)); }
    bool empty() const { return wakers_.empty(); }
    std::vector<WakerPtr> take() { return std::exchange(wakers_, {}); }

    static void fire_all(std::vector<WakerPtr> wakers) {
        for (auto& w : wakers) w->fire();
    }

private:
    std::vector<WakerPtr> wakers_;
};

}  // namespace plovin::runtime

// An asynchronous mutex around a value: FIFO hand-over, scoped guard.
//
// Runtime tasks wait by suspending (`co_await m.lock()`); a plain thread may
// take it with `lock_blocking()`. A runtime worker never blocks on it.
#pragma once

#include "runtime/runtime.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <variant>

namespace plovin::runtime {

template <class T>
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                owner_ = std::exchange(o.owner_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        explicit operator bool() const { return owner_ != nullptr; }

        void unlock() {
            if (owner_) std::exchange(owner_, nullptr)->release();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : owner_(m) {}
        AsyncMutex* owner_ = nullptr;
    };

    template <class... Args>
    explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Async<Guard> lock() {
        // A free lock is taken without making a waker.
        if (auto free = try_lock()) co_return std::move(*free);
        auto waker = std::make_shared<Waker>();
        if (enter(waker)) co_return Guard(this);
        // A waiter cancelled while queued refuses any later hand-over (its
        // waker can finish only once), so the lock is never lost.
        co_await park(waker);
        co_return Guard(this);
    }

    Guard lock_blocking() {
        auto waker = std::make_shared<Waker>();
        if (enter(waker)) return Guard(this);
        block_for_wake(waker);
        return Guard(this);
    }

    // Takes the lock when it is free and nobody waits for it.
    std::optional<Guard> try_lock() {
        std::lock_guard lock(mutex_);
        if (locked_ || !queue_.empty()) return std::nullopt;
        locked_ = true;
        return Guard(this);
    }

    // How many waiters are queued.
    std::size_t queued() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

private:
    // True when the lock was free and is now held; otherwise `w` is queued.
    bool enter(const WakerPtr& w) {
        std::lock_guard lock(mutex_);
        if (!locked_ && queue_.empty()) {
            locked_ = true;
            return true;
        }
        queue_.push_back(w);
        return false;
    }

    void release() {
        for (;;) {
            WakerPtr next;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) {
                    locked_ = false;
                    return;
                }
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            // A waiter that was cancelled refuses the hand-over; try the next.
            if (next->fire()) return;
        }
    }

    mutable std::mutex mutex_;
    bool locked_ = false;
    std::deque<WakerPtr> queue_;
    T value_;
};

// A lock that guards a sequence of steps rather than a value (a feature's
// start and stop, for example), shared by pointer.
using SwitchLock = std::shared_ptr<AsyncMutex<std::monostate>>;
inline SwitchLock make_switch_lock() { return std::make_shared<AsyncMutex<std::monostate>>(); }

// A held switch: the pointer keeps the lock alive while its guard holds it.
struct SwitchHold {
    SwitchLock mutex;
    AsyncMutex<std::monostate>::Guard guard;
};

inline Async<SwitchHold> hold_switch(SwitchLock mutex) {
    auto lock = mutex->lock();
    auto guard = co_await std::move(lock);
    co_return SwitchHold{std::move(mutex), std::move(guard)};
}

}  // namespace plovin::runtime

// Broadcast channel of fixed capacity with lag reporting.
//
// Every receiver sees every value sent after it subscribed. The channel
// keeps the last `capacity` values; a receiver that falls further behind is
// told how many it missed and then continues with the oldest value kept.
#pragma once

#include "runtime/runtime.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <variant>

namespace plovin::runtime {

// Outcomes of a broadcast receive other than a value.
struct Lagged {
    // Values dropped from the buffer before this receiver read them.
    std::uint64_t missed;
    bool operator==(const Lagged&) const = default;
};
// No sender is left and the receiver has read everything still kept.
struct Closed {
    bool operator==(const Closed&) const = default;
};

// The value is always alternative 0, which lets it be built by index whatever T is.
template <class T>
using BroadcastRecv = std::variant<T, Lagged, Closed>;

namespace detail {

// Shared by all senders and receivers of a channel; `mutex` guards every field that changes.
// Values are numbered in sending order, and each receiver keeps only the number it reads next, so
// one buffer serves them all.
template <class T>
struct BroadcastState {
    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> buffer;        // buffer.front() has sequence number `first_seq`
    std::uint64_t first_seq = 0;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    WakerList waiters;

    // A capacity of 0 becomes 1, so the newest value is always kept.
    explicit BroadcastState(std::size_t cap) : capacity(std::max<std::size_t>(1, cap)) {}
    std::uint64_t next_seq() const { return first_seq + buffer.size(); }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
    using State = detail::BroadcastState<T>;

public:
    BroadcastReceiver() = default;
    // Takes the mutex itself, so the caller must not hold it.
    BroadcastReceiver(std::shared_ptr<State> s, std::uint64_t next) : state_(std::move(s)), next_(next) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }
    // The count stays as it is: the source is left without a state and its release does nothing.
    BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
            next_ = o.next_;
        }
        return *this;
    }
    ~BroadcastReceiver() { release(); }

    bool valid() const { return state_ != nullptr; }

    // Tries without a waker first, so a waiting value costs no allocation. Being woken carries no
    // value, only a reason to look again, hence the loop; each round that waits makes a fresh
    // waker.
    Async<BroadcastRecv<T>> recv() {
        for (;;) {
            if (auto r = try_take_or_park(nullptr)) co_return std::move(*r);
            auto waker = std::make_shared<Waker>();
            if (auto r = try_take_or_park(waker)) co_return std::move(*r);
            co_await park(waker);
        }
    }

    BroadcastRecv<T> recv_blocking() {
        for (;;) {
            auto waker = std::make_shared<Waker>();
            if (auto r = try_take_or_park(waker)) return std::move(*r);
            block_for_wake(waker);
        }
    }

    // Needs a receiver with a state. Checking and queueing the waker happen under one lock, so a
    // send can't slip in between and leave the receiver asleep.
    std::optional<BroadcastRecv<T>> try_take_or_park(const WakerPtr& waker) {
        std::lock_guard lock(state_->mutex);
        auto& s = *state_;
        // With capacity 2 and five values sent, `first_seq` is 3. A receiver still at 0 gets
        // Lagged{3}, moves to 3 and then reads the last two values.
        if (next_ < s.first_seq) {
            Lagged lag{s.first_seq - next_};
            next_ = s.first_seq;
            return BroadcastRecv<T>(lag);
        }
        if (next_ < s.next_seq()) {
            // Copies the value, since other receivers may still have to read it.
            return BroadcastRecv<T>(std::in_place_index<0>, s.buffer[next_++ - s.first_seq]);
        }
        // Tested after the buffer, so values sent before the last sender went are still delivered.
        if (s.senders == 0) return BroadcastRecv<T>(Closed{});
        if (waker) s.waiters.add(waker);
        return std::nullopt;
    }

private:
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
        state_.reset();
    }

    std::shared_ptr<State> state_;
    std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
    using State = detail::BroadcastState<T>;

public:
    explicit BroadcastSender(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {
        state_->senders = 1;
    }
    BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    BroadcastSender(BroadcastSender&& o) noexcept : state_(std::move(o.state_)) {}
    // Taking `o` by value serves both copy and move; the old state leaves with `o`, whose
    // destructor lowers its sender count.
    BroadcastSender& operator=(BroadcastSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~BroadcastSender() {
        if (!state_) return;
        std::vector<WakerPtr> wake;
        {
            std::lock_guard lock(state_->mutex);
            // The last sender wakes the waiting receivers so that they find the channel closed
            // instead of sleeping on.
            if (--state_->senders == 0) wake = state_->waiters.take();
        }
        // Fired after the lock is released, because a woken receiver takes the same mutex.
        WakerList::fire_all(std::move(wake));
    }

    // Publishes to every current receiver; returns how many there were.
    // With no receiver the value is dropped.
    std::size_t send(T value) const {
        std::vector<WakerPtr> wake;
        std::size_t receivers;
        {
            std::lock_guard lock(state_->mutex);
            receivers = state_->receivers;
            // A value dropped here gets no sequence number, so later subscribers don't count it as
            // missed.
            if (receivers == 0) return 0;
            state_->buffer.push_back(std::move(value));
            if (state_->buffer.size() > state_->capacity) {
                state_->buffer.pop_front();
                // Moves along with the pop, keeping the front value's number right.
                ++state_->first_seq;
            }
            wake = state_->waiters.take();
        }
        WakerList::fire_all(std::move(wake));
        return receivers;
    }

    BroadcastReceiver<T> subscribe() const {
        std::uint64_t next;
        {
            std::lock_guard lock(state_->mutex);
            // Starts past the newest value, so earlier ones still in the buffer are not seen.
            next = state_->next_seq();
        }
        return BroadcastReceiver<T>(state_, next);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace plovin::runtime

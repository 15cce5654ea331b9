// Multi-producer single-consumer channels (bounded and unbounded) and the
// one-value reply slot.
//
// A receive reports "closed" (nullopt) once every sender is gone and the
// queue is drained; a send fails (false) once the receiver is gone.
#pragma once

#include "runtime/runtime.hpp"

#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

namespace plovin::runtime {

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t capacity;  // max queued values; SIZE_MAX for unbounded
    // Counted without the lock; the last one out takes the lock to wake the
    // receiver, which reads the count under it.
    std::atomic<std::size_t> senders = 1;
    bool receiver_alive = true;
    WakerList recv_waiters;  // the receiver (and selects holding it)
    WakerList send_waiters;  // senders waiting for room

    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    // Outcome of one non-waiting send attempt.
    enum class Push { sent, full, no_receiver };

    Push try_push(T& value) {
        std::vector<WakerPtr> wake;
        {
            std::lock_guard lock(mutex);
            if (!receiver_alive) return Push::no_receiver;
            if (queue.size() >= capacity) return Push::full;
            queue.push_back(std::move(value));
            wake = recv_waiters.take();
        }
        WakerList::fire_all(std::move(wake));
        return Push::sent;
    }
};

}  // namespace detail

// What a receive gives: a value, or nullopt when the channel is closed.
template <class T>
using Received = std::optional<T>;

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    Sender(const Sender& o) : state_(o.state_) {
        if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
    }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { release(); }

    bool valid() const { return state_ != nullptr; }
    // True when both send into the same channel.
    bool same_channel(const Sender& other) const { return state_ == other.state_; }

    // Sends, waiting for room in a bounded channel; false when the receiver is gone.
    Async<bool> send(T value) const {
        for (;;) {
            switch (state_->try_push(value)) {
                case Push::sent: co_return true;
                case Push::no_receiver: co_return false;
                case Push::full: break;
            }
            auto waker = std::make_shared<Waker>();
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->receiver_alive || state_->queue.size() < state_->capacity) continue;
                state_->send_waiters.add(waker);
            }
            co_await park(waker);
        }
    }

    // Sends without waiting; false when full or the receiver is gone.
    bool try_send(T value) const { return state_->try_push(value) == Push::sent; }

    bool receiver_alive() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

private:
    using Push = typename detail::ChannelState<T>::Push;

    void release() {
        if (!state_) return;
        if (state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::vector<WakerPtr> wake;
            {
                std::lock_guard lock(state_->mutex);
                wake = state_->recv_waiters.take();
            }
            WakerList::fire_all(std::move(wake));
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    bool valid() const { return state_ != nullptr; }

    // The next value, or nullopt once closed and drained.
    Async<Received<T>> recv() {
        for (;;) {
            // A queued value (or the end) is taken without making a waker.
            if (auto r = try_take_or_park(nullptr)) co_return std::move(*r);
            auto waker = std::make_shared<Waker>();
            if (auto r = try_take_or_park(waker)) co_return std::move(*r);
            co_await park(waker);
        }
    }

    // Blocks a plain thread for the next value.
    Received<T> recv_blocking() {
        for (;;) {
            auto waker = std::make_shared<Waker>();
            if (auto r = try_take_or_park(waker)) return std::move(*r);
            block_for_wake(waker);
        }
    }

    // How many values wait to be received.
    std::size_t queued() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

    // A value if one is queued now; nothing when empty (closed or not).
    std::optional<T> try_recv() {
        auto r = try_take_or_park(nullptr);
        if (r && *r) return std::move(**r);
        return std::nullopt;
    }

    // Used by select: takes a ready outcome, or registers `waker` (when given).
    std::optional<Received<T>> try_take_or_park(const WakerPtr& waker) {
        std::vector<WakerPtr> wake;
        std::optional<Received<T>> out;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->queue.empty()) {
                out.emplace(std::move(state_->queue.front()));
                state_->queue.pop_front();
                wake = state_->send_waiters.take();
            } else if (state_->senders.load(std::memory_order_acquire) == 0) {
                out.emplace(std::nullopt);
            } else if (waker) {
                state_->recv_waiters.add(waker);
            }
        }
        WakerList::fire_all(std::move(wake));
        return out;
    }

    // Drops the receiving end: later sends fail, waiting senders wake.
    void close() {
        if (!state_) return;
        std::vector<WakerPtr> wake;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->queue.clear();
            wake = state_->send_waiters.take();
        }
        WakerList::fire_all(std::move(wake));
        state_.reset();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(std::max<std::size_t>(1, capacity));
    return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
    auto s = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
    return {Sender<T>(s), Receiver<T>(s)};
}

// One-value reply slot: the sender fills it once, the receiver awaits it.
template <class T>
class ReplySender {
public:
    explicit ReplySender(Sender<T> s) : inner_(std::move(s)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&&) noexcept = default;
    ReplySender(const ReplySender&) = delete;

    // False when the receiver is gone or the slot was already filled.
    bool send(T value) {
        if (!inner_.valid()) return false;
        bool ok = inner_.try_send(std::move(value));
        inner_ = Sender<T>();
        return ok;
    }
    bool receiver_alive() const { return inner_.valid() && inner_.receiver_alive(); }

private:
    Sender<T> inner_;
};

template <class T>
class ReplyReceiver {
public:
    explicit ReplyReceiver(Receiver<T> r) : inner_(std::move(r)) {}
    // The value, or nullopt when the sender went away without one.
    Async<std::optional<T>> recv() { return inner_.recv(); }
    std::optional<T> recv_blocking() { return inner_.recv_blocking(); }
    Receiver<T>& receiver() { return inner_; }

private:
    Receiver<T> inner_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_slot() {
    auto [tx, rx] = make_channel<T>(1);
    return {ReplySender<T>(std::move(tx)), ReplyReceiver<T>(std::move(rx))};
}

}  // namespace plovin::runtime

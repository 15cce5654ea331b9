// Captures: every record emitted while one lives, for tests.
#include "runtime/log_internal.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace plovin::log {

// Held through shared_ptr by the Capture and by the global list, so a deliver() that has already
// copied the list can still append here after the Capture is gone. The mutex guards the records;
// min is set before the state is listed and only read afterwards, so it needs no lock.
struct Capture::State {
    Level min = Level::trace;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Record> records;
};

namespace {

// Never destroyed: threads may still log while the process exits.
struct Captures {
    // Follows the size of the list and changes under the mutex, so that capture_wants() can answer
    // without locking while no Capture lives.
    std::atomic<int> active{0};
    std::mutex mutex;
    std::vector<std::shared_ptr<Capture::State>> list;
};

Captures& captures() {
    static Captures* c = new Captures;
    return *c;
}

}  // namespace

namespace detail {

bool capture_wants(Level level) {
    auto& g = captures();
    if (g.active.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(g.mutex);
    return std::any_of(g.list.begin(), g.list.end(), [&](const auto& c) { return level >= c->min; });
}

void deliver(const Record& record) {
    auto& g = captures();
    std::vector<std::shared_ptr<Capture::State>> targets;
    {
        std::lock_guard lock(g.mutex);
        // Copying the list keeps the global mutex free while records are copied and waiters woken.
        targets = g.list;
    }
    for (const auto& c : targets) {
        if (record.level < c->min) continue;
        {
            std::lock_guard lock(c->mutex);
            c->records.push_back(record);
        }
        c->changed.notify_all();
    }
}

}  // namespace detail

Capture::Capture(Level min) : state_(std::make_shared<State>()) {
    state_->min = min;
    auto& g = captures();
    std::lock_guard lock(g.mutex);
    g.list.push_back(state_);
    g.active.fetch_add(1, std::memory_order_acq_rel);
}

Capture::~Capture() {
    auto& g = captures();
    std::lock_guard lock(g.mutex);
    std::erase(g.list, state_);
    g.active.fetch_sub(1, std::memory_order_acq_rel);
}

std::vector<Record> Capture::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

std::vector<Record> Capture::records(std::string_view target) const {
    std::vector<Record> out;
    std::lock_guard lock(state_->mutex);
    for (const auto& r : state_->records) {
        if (target_matches(r.target, target)) out.push_back(r);
    }
    return out;
}

bool Capture::contains(Level level, std::string_view target, std::string_view message) const {
    std::lock_guard lock(state_->mutex);
    return std::any_of(state_->records.begin(), state_->records.end(), [&](const Record& r) {
        // Unlike records(target), this compares the whole target, so "a" does not find a record of
        // "a::b".
        return r.level == level && r.target == target && (r.message == message || r.field("msg") == message);
    });
}

bool Capture::wait_for(const std::function<bool(const Record&)>& pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // The predicate also sees records that arrived before the call. It runs with the state's mutex
    // held, so it must not call back into this Capture.
    return state_->changed.wait_for(lock, timeout, [&] {
        return std::any_of(state_->records.begin(), state_->records.end(), pred);
    });
}

}  // namespace plovin::log

// Where a page call's time goes, for the test control socket (and so the
// benchmarks): while calls are recorded, each gets a CallTrace that its
// steps stamp on their way, on whatever thread they run. Without recording
// there is no trace and a step costs one null test.
//
// The page path's own locks count how long their takers waited when a lock
// was held by another thread; a lock taken free costs nothing more.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace plovin::shell {

struct CallTrace {
    enum Step : std::size_t {
        arrived,      // the message reached the UI thread
        routed,       // handed to the command handler
        replied,      // the handler answered, on its own thread
        taken,        // the UI thread has the answer
        sent,         // the answer went to the web process: the message's own reply or a reply script
        script_done,  // the web process reported the reply script run (none for a message's reply)
        steps
    };
    // Nanoseconds of the steady clock; 0 where the step was not reached.
    std::array<std::atomic<std::int64_t>, steps> at{};

    static std::int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void mark(Step step) { at[step].store(now_ns(), std::memory_order_relaxed); }
};

using CallTracePtr = std::shared_ptr<CallTrace>;

inline void mark(const CallTracePtr& trace, CallTrace::Step step) {
    if (trace) trace->mark(step);
}

// Waits on the page path's locks since the process began.
struct LockWaits {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::int64_t> ns{0};
};

inline LockWaits& page_lock_waits() {
    static LockWaits waits;
    return waits;
}

// Takes `m`, counting the wait when another thread held it.
inline std::unique_lock<std::mutex> take_counted(std::mutex& m) {
    std::unique_lock lock(m, std::try_to_lock);
    if (lock.owns_lock()) return lock;
    const auto start = CallTrace::now_ns();
    lock.lock();
    auto& waits = page_lock_waits();
    waits.count.fetch_add(1, std::memory_order_relaxed);
    waits.ns.fetch_add(CallTrace::now_ns() - start, std::memory_order_relaxed);
    return lock;
}

}  // namespace plovin::shell

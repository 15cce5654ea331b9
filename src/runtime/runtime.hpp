// The process-wide task runtime: a multi-threaded Asio io_context, task
// spawning with awaitable join handles, timers and the blocking pool.
#pragma once

#include "runtime/blocking_pool.hpp"
#include "runtime/strand.hpp"
#include "runtime/task_context.hpp"
#include "runtime/waker.hpp"

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace plovin::runtime {

using Executor = asio::any_io_executor;

class Runtime {
public:
    using Clock = std::chrono::steady_clock;

    explicit Runtime(std::size_t worker_threads, BlockingPoolOptions blocking = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // A fresh strand on the shared context: one per task (see strand.hpp).
    Executor make_strand();
    asio::io_context& context() { return context_; }
    BlockingPool& blocking_pool() { return blocking_; }

    // True on one of this runtime's worker threads.
    bool in_worker_thread() const;
    // True once shutdown has begun: nothing spawned from then on runs.
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

    // Stops the workers and the blocking pool and joins them.
    void shutdown() { (void)shutdown_until(Clock::time_point::max()); }
    // The same, waiting for the threads only until `deadline`: false when
    // some still run then (they are left to the end of the process, and the
    // runtime must then stay allocated until it ends).
    bool shutdown_until(Clock::time_point deadline);

    // Runs `fn` during shutdown, after the workers stopped and before the
    // blocking pool is joined: how work blocked there is told to end.
    void on_shutdown(std::function<void()> fn);

private:
    bool join_workers_until(Clock::time_point deadline);

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    BlockingPool blocking_;
    std::vector<std::thread> workers_;
    std::atomic<bool> stopped_{false};
    std::mutex workers_mutex_;
    std::condition_variable workers_cv_;
    std::size_t workers_running_ = 0;
    std::mutex hooks_mutex_;
    std::vector<std::function<void()>> shutdown_hooks_;
};

// The shared runtime, created on first use. Once it has been shut down it
// stays the stopped one: nothing builds a new runtime after the end.
Runtime& global_runtime();
// Builds the shared runtime now: its failure (no thread, no descriptor for
// the event loop) as a text instead of an exception.
std::expected<void, std::string> start_global_runtime();
// Stops the shared runtime; called once by the process entry on exit.
void shutdown_global_runtime();
// The same, waiting for its threads only until `deadline`; false when some
// still run then.
bool shutdown_global_runtime_until(std::chrono::steady_clock::time_point deadline);

// Throws asio's operation_aborted: how a waiting primitive reports that its
// task was cancelled.
[[noreturn]] void throw_cancelled();

// Parks until `waker` fires; throws operation_aborted when cancelled.
inline Async<void> park(WakerPtr waker) {
    const bool woken = co_await wait_for_wake(waker);
    if (!woken) throw_cancelled();
}

// Text of a captured exception, for task failures.
std::string describe_exception(const std::exception_ptr& e);

namespace detail {

// Gives a blocking-pool thread its name in log lines.
void name_blocking_thread();

template <class T>
struct TaskState {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::mutex mutex;
    std::optional<std::expected<Value, std::string>> result;
    WakerList waiters;
    asio::cancellation_signal cancel;
    Executor strand;

    void finish(std::expected<Value, std::string> r) {
        std::vector<WakerPtr> wakers;
        {
            std::lock_guard lock(mutex);
            result = std::move(r);
            wakers = waiters.take();
        }
        WakerList::fire_all(std::move(wakers));
    }
};

}  // namespace detail

// Awaitable handle of a spawned task. Dropping the handle detaches the task.
template <class T>
class JoinHandle {
    using State = detail::TaskState<T>;
    using Value = typename State::Value;

public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

    bool valid() const { return state_ != nullptr; }

    bool finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->result.has_value();
    }

    // Waits for the task; its value, or the failure text when it threw or
    // was aborted ("cancelled").
    Async<std::expected<T, std::string>> join() const {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->result) co_return convert(*state_->result);
            }
            auto waker = std::make_shared<Waker>();
            {
                std::lock_guard lock(state_->mutex);
                if (state_->result) co_return convert(*state_->result);
                state_->waiters.add(waker);
            }
            co_await park(waker);
        }
    }

    // Blocks a plain thread until the task ends.
    std::expected<T, std::string> join_blocking() const {
        for (;;) {
            auto waker = std::make_shared<Waker>();
            {
                std::lock_guard lock(state_->mutex);
                if (state_->result) return convert(*state_->result);
                state_->waiters.add(waker);
            }
            block_for_wake(waker);
        }
    }

    // Requests cancellation: the task's next wait ends with operation_aborted.
    void abort() const {
        auto s = state_;
        asio::post(s->strand, [s] { s->cancel.emit(asio::cancellation_type::all); });
    }

private:
    static std::expected<T, std::string> convert(const std::expected<Value, std::string>& r) {
        if (!r) return std::unexpected(r.error());
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return *r;
        }
    }

    std::shared_ptr<State> state_;
};

// Runs `task` as its own task on the shared runtime.
template <class T>
JoinHandle<T> spawn(Async<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>();
    Runtime& rt = global_runtime();
    state->strand = rt.make_strand();
    if (rt.stopped()) {
        // After the end nothing runs: the task is dropped unstarted.
        state->finish(std::unexpected(std::string("runtime stopped")));
        return JoinHandle<T>(state);
    }
    auto on_done = [state](std::exception_ptr e, auto&&... value) {
        if (e) {
            state->finish(std::unexpected(describe_exception(e)));
        } else if constexpr (std::is_void_v<T>) {
            state->finish(std::monostate{});
        } else {
            state->finish((std::move(value), ...));
        }
    };
    // Handlers run inside the task's own context (its open log spans).
    Executor executor = TaskExecutor<Executor>(state->strand, std::make_shared<TaskContext>());
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(state->cancel.slot(), std::move(on_done)));
    return JoinHandle<T>(state);
}

// Runs `task` on the shared runtime and blocks the calling plain thread
// until it ends. Never call it from a runtime worker thread.
template <class T>
std::expected<T, std::string> block_on(Async<T> task) {
    return spawn(std::move(task)).join_blocking();
}

// Suspends the current task for `d`.
template <class Rep, class Period>
Async<void> sleep_for(std::chrono::duration<Rep, Period> d) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

template <class F>
auto run_blocking(F f, std::chrono::microseconds awake) -> Async<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    struct Shared {
        std::optional<Value> value;
        std::exception_ptr error;
        std::atomic<bool> done{false};
    };
    auto shared = std::make_shared<Shared>();
    auto waker = std::make_shared<Waker>();
    const bool queued = global_runtime().blocking_pool().post([shared, waker, f = std::move(f)]() mutable {
        detail::name_blocking_thread();
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                shared->value.emplace();
            } else {
                shared->value.emplace(f());
            }
        } catch (...) {
            shared->error = std::current_exception();
        }
        shared->done.store(true, std::memory_order_release);
        waker->fire();
    });
    // A stopped pool takes nothing: the awaiting task ends as cancelled.
    if (!queued) throw_cancelled();
    if (awake.count() > 0) {
        const auto until = std::chrono::steady_clock::now() + awake;
        while (!shared->done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }
    // The work cannot be stopped, so a cancellation only ends the wait early.
    if (!shared->done.load(std::memory_order_acquire)) {
        co_await park(waker);
    }
    if (shared->error) std::rethrow_exception(shared->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*shared->value);
}

}  // namespace detail

// Runs `f` on the blocking pool and resumes with its result. Not cancellable:
// the work runs to its end even when the awaiting task goes away.
template <class F>
auto spawn_blocking(F f) -> Async<std::invoke_result_t<F>> {
    return detail::run_blocking(std::move(f), std::chrono::microseconds(0));
}

// The same for work that is short as a rule (a call into a library): the
// calling thread stays awake for up to `awake`, giving the processor away
// meanwhile, and goes on at once when `f` has ended by then, so neither the
// pool's thread nor the caller waits for a wake-up from sleep. A worker
// serves nothing else during those `awake`; after them it waits as
// spawn_blocking does.
template <class F>
auto spawn_blocking_awake(F f, std::chrono::microseconds awake) -> Async<std::invoke_result_t<F>> {
    return detail::run_blocking(std::move(f), awake);
}

}  // namespace plovin::runtime

#include "runtime/runtime.hpp"

#include "runtime/log.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

namespace plovin::runtime {

namespace {

thread_local const Runtime* current_worker_of = nullptr;

std::mutex global_mutex;

// Runtimes shut down, kept until the process ends (see below); reachable
// from here, so leak checkers do not count them.
std::vector<Runtime*>& stopped_runtimes() {
    static auto* kept = new std::vector<Runtime*>;
    return *kept;
}

// Plain values, never destroyed: a thread that outlives main (the exit
// signals' watcher) may still ask for the runtime while the process exits.
Runtime* global_instance = nullptr;  // guarded by global_mutex
bool global_ended = false;           // guarded by global_mutex: shut down once

}  // namespace

// The context is told (hint 1) not to wake an idle worker for work that a
// worker queues, nor to hand its event loop to another worker after each
// readiness event: such work runs on the worker that queued it, right after
// its running handler, and the worker that got the event goes on with it.
// Each of those wake-ups cost more than the hand-off it served. Work that
// other threads queue (the UI thread, the blocking pool) still wakes an idle
// worker, and so spreads over the workers; locking stays on, as any number
// of workers run the context.
Runtime::Runtime(std::size_t worker_threads, BlockingPoolOptions blocking)
    : context_(1), work_(asio::make_work_guard(context_)), blocking_(blocking) {
    // The I/O and timer drivers come up now, not at their first use: a
    // runtime that cannot have them is not built.
    { asio::steady_timer drivers(context_); }
    worker_threads = std::max<std::size_t>(1, worker_threads);
    workers_.reserve(worker_threads);
    workers_running_ = worker_threads;
    try {
        for (std::size_t i = 0; i < worker_threads; ++i) {
            workers_.emplace_back([this] {
                log::set_thread_name("runtime-worker");
                current_worker_of = this;
                context_.run();
                current_worker_of = nullptr;
                std::lock_guard lock(workers_mutex_);
                --workers_running_;
                workers_cv_.notify_all();
            });
        }
    } catch (...) {
        // The workers already started end before the failure leaves.
        work_.reset();
        context_.stop();
        for (auto& t : workers_) t.join();
        throw;
    }
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::make_strand() { return TaskStrand(context_); }

bool Runtime::in_worker_thread() const { return current_worker_of == this; }

bool Runtime::join_workers_until(Clock::time_point deadline) {
    {
        std::unique_lock lock(workers_mutex_);
        // A worker may be the caller itself (a task that ends the runtime).
        const std::size_t self = in_worker_thread() ? 1 : 0;
        auto all_left = [&] { return workers_running_ <= self; };
        const bool left = deadline == Clock::time_point::max() ? (workers_cv_.wait(lock, all_left), true)
                                                               : workers_cv_.wait_until(lock, deadline, all_left);
        if (!left) return false;
    }
    for (auto& t : workers_) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else if (t.joinable()) {
            t.join();
        }
    }
    return true;
}

bool Runtime::shutdown_until(Clock::time_point deadline) {
    if (stopped_.exchange(true, std::memory_order_acq_rel)) return true;
    work_.reset();
    context_.stop();
    const bool workers_ended = join_workers_until(deadline);
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(hooks_mutex_);
        hooks.swap(shutdown_hooks_);
    }
    for (auto& hook : hooks) hook();
    blocking_.stop();
    if (deadline == Clock::time_point::max()) {
        blocking_.join();
        return workers_ended;
    }
    const bool pool_ended = blocking_.join_until(deadline);
    if (!workers_ended || !pool_ended) {
        // Threads still running keep their handles: the process ends them.
        for (auto& t : workers_)
            if (t.joinable()) t.detach();
        return false;
    }
    return true;
}

void Runtime::on_shutdown(std::function<void()> fn) {
    std::lock_guard lock(hooks_mutex_);
    shutdown_hooks_.push_back(std::move(fn));
}

Runtime& global_runtime() {
    std::lock_guard lock(global_mutex);
    if (!global_instance) {
        if (!stopped_runtimes().empty()) return *stopped_runtimes().back();
        if (global_ended) {
            // None was made before the end: one that is stopped at once, so
            // that nothing runs after the end either.
            auto* stopped = new Runtime(1);
            stopped->shutdown();
            stopped_runtimes().push_back(stopped);
            return *stopped;
        }
        std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
        global_instance = new Runtime(cores);
    }
    return *global_instance;
}

std::expected<void, std::string> start_global_runtime() {
    try {
        (void)global_runtime();
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

bool shutdown_global_runtime_until(std::chrono::steady_clock::time_point deadline) {
    Runtime* instance = nullptr;
    {
        std::lock_guard lock(global_mutex);
        global_ended = true;
        if (!global_instance) return true;
        // Objects that outlive this call (static ones) may still queue work on
        // their tasks' strands, an abort on destruction for one, and threads
        // left running at the deadline still use it: the stopped runtime stays
        // allocated, unrun, until the process ends, and stays the one
        // global_runtime() gives.
        instance = std::exchange(global_instance, nullptr);
        stopped_runtimes().push_back(instance);
    }
    return instance->shutdown_until(deadline);
}

void shutdown_global_runtime() { (void)shutdown_global_runtime_until(std::chrono::steady_clock::time_point::max()); }

namespace detail {
void name_blocking_thread() {
    thread_local bool named = false;
    if (named) return;
    named = true;
    if (log::thread_name().empty()) log::set_thread_name("runtime-blocking");
}
}  // namespace detail

void throw_cancelled() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

std::string describe_exception(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        if (err.code() == asio::error::operation_aborted) return "cancelled";
        return err.what();
    } catch (const std::exception& err) {
        return err.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace plovin::runtime

namespace plovin::runtime {

namespace {
thread_local TaskContext* running_task_context = nullptr;
}  // namespace

TaskContext* current_task_context() { return running_task_context; }

TaskContextScope::TaskContextScope(TaskContext* context) : previous_(running_task_context) {
    running_task_context = context;
}

TaskContextScope::~TaskContextScope() { running_task_context = previous_; }

}  // namespace plovin::runtime

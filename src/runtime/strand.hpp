// The serial executor of one task: its handlers run one at a time, in the
// order they were queued, on the runtime's worker threads.
//
// It behaves as an Asio strand (dispatch runs inline when already inside it,
// post and defer queue) with one difference in where queued work is taken
// up: work queued from a worker thread continues on that thread once the
// running handler returns, instead of being posted to the shared queue,
// which wakes another worker for every hand-off. That covers a wake-up
// (Waker), a completion that an I/O object posts back into a running task
// and a strand that has to reschedule itself after a batch. Work queued from
// any other thread is posted and taken by whichever worker is free.
#pragma once

#include <boost/asio.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace plovin::runtime {

namespace asio = boost::asio;

namespace detail {

struct StrandCore {
    explicit StrandCore(asio::io_context& io) : io(io) {}

    asio::io_context& io;
    std::mutex mutex;
    std::vector<std::move_only_function<void()>> queue;  // waiting handlers, oldest first
    bool scheduled = false;                             // an invoker is queued or running
    std::vector<std::move_only_function<void()>> batch;  // the running invoker's handlers

    // True while a handler of this strand runs on the calling thread.
    bool running_in_this_thread() const;
};

// The strands running on this thread, innermost first (one dispatches into
// another inline).
struct StrandFrame {
    const StrandCore* core;
    StrandFrame* outer;
};
inline thread_local StrandFrame* running_strands = nullptr;

inline bool StrandCore::running_in_this_thread() const {
    for (auto* f = running_strands; f; f = f->outer)
        if (f->core == this) return true;
    return false;
}

// Runs the handlers of one strand that were queued when it started; what
// was queued meanwhile is scheduled again, as a continuation of this thread.
class StrandInvoker {
public:
    explicit StrandInvoker(std::shared_ptr<StrandCore> core) : core_(std::move(core)) {}
    StrandInvoker(StrandInvoker&& o) noexcept : core_(std::move(o.core_)) {}
    StrandInvoker(const StrandInvoker&) = delete;
    StrandInvoker& operator=(const StrandInvoker&) = delete;
    StrandInvoker& operator=(StrandInvoker&&) = delete;
    // An invoker dropped unrun (the runtime stopped) drops the queued
    // handlers, which hold the strand in turn.
    ~StrandInvoker() {
        if (!core_) return;
        std::vector<std::move_only_function<void()>> dropped;
        {
            std::lock_guard lock(core_->mutex);
            dropped.swap(core_->queue);
            core_->scheduled = false;
        }
    }

    void operator()() {
        auto core = std::move(core_);
        StrandFrame frame{core.get(), running_strands};
        running_strands = &frame;
        struct Exit {
            StrandFrame* outer;
            ~Exit() { running_strands = outer; }
        } exit{frame.outer};

        auto& batch = core->batch;
        {
            std::lock_guard lock(core->mutex);
            batch.swap(core->queue);
        }
        std::size_t i = 0;
        try {
            for (; i < batch.size(); ++i) {
                auto handler = std::move(batch[i]);
                handler();
            }
        } catch (...) {
            // Keep the handlers after the failing one, ahead of newer ones.
            {
                std::lock_guard lock(core->mutex);
                core->queue.insert(core->queue.begin(), std::make_move_iterator(batch.begin() + i + 1),
                                   std::make_move_iterator(batch.end()));
            }
            batch.clear();
            reschedule_or_rest(core);
            throw;
        }
        batch.clear();
        reschedule_or_rest(core);
    }

    // Schedules the strand (not yet scheduled) from any thread.
    static void schedule(std::shared_ptr<StrandCore> core, bool may_run_inline, bool continuation) {
        auto io = core->io.get_executor();
        if (may_run_inline) {
            // On a worker this runs now (Asio's dispatch); elsewhere it is posted.
            asio::dispatch(io, StrandInvoker(std::move(core)));
        } else if (continuation) {
            asio::defer(io, StrandInvoker(std::move(core)));
        } else {
            asio::post(io, StrandInvoker(std::move(core)));
        }
    }

private:
    // After a batch: an invoker again for what was queued meanwhile (the
    // strand is still scheduled, so nobody else starts one), else at rest.
    static void reschedule_or_rest(const std::shared_ptr<StrandCore>& core) {
        bool more;
        {
            std::lock_guard lock(core->mutex);
            more = !core->queue.empty();
            if (!more) core->scheduled = false;
        }
        if (more) asio::defer(core->io.get_executor(), StrandInvoker(core));
    }

    std::shared_ptr<StrandCore> core_;
};

}  // namespace detail

// A strand's executor; `never` and `continuation` are its blocking and
// relationship properties.
class TaskStrand {
public:
    explicit TaskStrand(asio::io_context& io) : core_(std::make_shared<detail::StrandCore>(io)) {}

    template <class F>
    void execute(F&& f) const {
        if (!never_ && core_->running_in_this_thread()) {
            std::decay_t<F> local(std::forward<F>(f));
            std::move(local)();
            return;
        }
        {
            std::lock_guard lock(core_->mutex);
            core_->queue.emplace_back(std::forward<F>(f));
            if (core_->scheduled) return;
            core_->scheduled = true;
        }
        detail::StrandInvoker::schedule(core_, !never_, continuation_);
    }

    bool running_in_this_thread() const { return core_->running_in_this_thread(); }

    asio::io_context& query(asio::execution::context_t) const noexcept { return core_->io; }
    asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
        return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                      : asio::execution::blocking_t(asio::execution::blocking.possibly);
    }
    asio::execution::relationship_t query(asio::execution::relationship_t) const noexcept {
        return continuation_ ? asio::execution::relationship_t(asio::execution::relationship.continuation)
                             : asio::execution::relationship_t(asio::execution::relationship.fork);
    }
    // The runtime keeps its context running until shutdown.
    static constexpr asio::execution::outstanding_work_t query(asio::execution::outstanding_work_t) noexcept {
        return asio::execution::outstanding_work.untracked;
    }
    std::allocator<void> query(asio::execution::allocator_t<void>) const noexcept { return {}; }

    TaskStrand require(asio::execution::blocking_t::never_t) const { return with(true, continuation_); }
    TaskStrand require(asio::execution::blocking_t::possibly_t) const { return with(false, continuation_); }
    TaskStrand require(asio::execution::relationship_t::fork_t) const { return with(never_, false); }
    TaskStrand require(asio::execution::relationship_t::continuation_t) const { return with(never_, true); }

    friend bool operator==(const TaskStrand& a, const TaskStrand& b) noexcept {
        return a.core_ == b.core_ && a.never_ == b.never_ && a.continuation_ == b.continuation_;
    }
    friend bool operator!=(const TaskStrand& a, const TaskStrand& b) noexcept { return !(a == b); }

private:
    TaskStrand with(bool never, bool continuation) const {
        TaskStrand s = *this;
        s.never_ = never;
        s.continuation_ = continuation;
        return s;
    }

    std::shared_ptr<detail::StrandCore> core_;
    bool never_ = false;
    bool continuation_ = false;
};

}  // namespace plovin::runtime

// One run of a piece of work for every caller that asks while it is under
// way: callers that arrive during a run wait for it and take its outcome
// instead of queueing a run of their own each.
#pragma once

#include "runtime/runtime.hpp"

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plovin::runtime {

namespace detail {

// Runs `work` in the spans given, as well as its task's own.
template <class T>
Async<T> in_spans(std::vector<std::shared_ptr<void>> spans, Async<T> work) {
    if (auto* context = current_task_context()) {
        context->spans.insert(context->spans.begin(), spans.begin(), spans.end());
    }
    auto result = co_await std::move(work);
    co_return result;
}

}  // namespace detail

template <class T>
class SharedRun {
public:
    // The outcome of the run under way, or of a new one that `make()`
    // starts. The run is a task of its own: a caller that goes away ends
    // only its own wait. Its log lines show the spans of the call that
    // started it. A run that threw or was aborted gives its failure text.
    template <class Make>
    Async<std::expected<T, std::string>> run(Make make) {
        JoinHandle<T> handle;
        {
            std::lock_guard lock(mutex_);
            if (!current_.valid() || current_.finished()) {
                std::vector<std::shared_ptr<void>> spans;
                if (const auto* caller = current_task_context()) spans = caller->spans;
                current_ = spawn(detail::in_spans(std::move(spans), make()));
                callers_ = 0;
            }
            ++callers_;
            handle = current_;
        }
        auto joined = co_await handle.join();
        co_return joined;
    }

    // How many calls the latest run has served or serves.
    std::size_t callers() const {
        std::lock_guard lock(mutex_);
        return callers_;
    }

private:
    mutable std::mutex mutex_;
    JoinHandle<T> current_;
    std::size_t callers_ = 0;
};

// A SharedRun per owning object (a managed state, for example), kept while
// the owner lives, and found without any lock the owner's users hold.
template <class T>
class SharedRuns {
public:
    std::shared_ptr<SharedRun<T>> of(const std::shared_ptr<void>& owner) {
        std::lock_guard lock(mutex_);
        std::erase_if(runs_, [](const auto& entry) { return entry.first.expired(); });
        auto& slot = runs_[owner];
        if (!slot) slot = std::make_shared<SharedRun<T>>();
        return slot;
    }

private:
    std::mutex mutex_;
    std::map<std::weak_ptr<void>, std::shared_ptr<SharedRun<T>>, std::owner_less<>> runs_;
};

// For work that fails with a text: the shared run of `owner`, its own
// failure and a failure of the run itself alike.
template <class V, class Make>
Async<std::expected<V, std::string>> run_shared(SharedRuns<std::expected<V, std::string>>& runs,
                                                std::shared_ptr<void> owner, Make make) {
    auto shared = runs.of(owner);
    auto run = shared->run(std::move(make));
    auto outcome = co_await std::move(run);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return std::move(*outcome);
}

}  // namespace plovin::runtime

// Per-task state that follows a task from one resumption to the next, on
// whichever worker thread it resumes: the log spans it has open.
#pragma once

#include <boost/asio.hpp>

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace plovin::runtime {

namespace asio = boost::asio;

struct TaskContext {
    std::vector<std::shared_ptr<void>> spans;  // log::Span data, innermost last
};

// The context of the task running on this thread; nullptr outside tasks.
TaskContext* current_task_context();

// Makes `context` the running task's context until the scope ends.
class TaskContextScope {
public:
    explicit TaskContextScope(TaskContext* context);
    ~TaskContextScope();
    TaskContextScope(const TaskContextScope&) = delete;
    TaskContextScope& operator=(const TaskContextScope&) = delete;

private:
    TaskContext* previous_;
};

// An executor that runs every handler of one task inside the task's context.
template <class Inner>
class TaskExecutor {
public:
    TaskExecutor(Inner inner, std::shared_ptr<TaskContext> context) noexcept
        : inner_(std::move(inner)), context_(std::move(context)) {}

    template <class F>
    void execute(F&& f) const {
        inner_.execute(InContext<std::decay_t<F>>{std::forward<F>(f), context_});
    }

    template <class Property>
    auto query(const Property& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
        return asio::query(inner_, p);
    }
    template <class Property>
    auto require(const Property& p) const
        -> TaskExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
        return {asio::require(inner_, p), context_};
    }
    template <class Property>
    auto prefer(const Property& p) const
        -> TaskExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
        return {asio::prefer(inner_, p), context_};
    }

    friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.context_ == b.context_;
    }
    friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

private:
    template <class F>
    struct InContext {
        F f;
        std::shared_ptr<TaskContext> context;
        void operator()() {
            TaskContextScope scope(context.get());
            std::move(f)();
        }
    };

    Inner inner_;
    std::shared_ptr<TaskContext> context_;
};

}  // namespace plovin::runtime

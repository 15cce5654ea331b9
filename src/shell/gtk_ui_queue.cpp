#include "shell/gtk_ui_queue.hpp"

#include "shell/call_trace.hpp"

#include <glib.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace plovin::shell {

// Jobs wait here, by number, until their own main-loop source runs them;
// the sources hold the state and a number, never a job, so closing the
// queue drops every job that has not run.
struct UiQueue::State {
    std::mutex mutex;
    std::map<std::uint64_t, std::function<void()>> jobs;
    std::uint64_t next = 0;
    bool closed = false;
};

UiQueue::UiQueue() : state_(std::make_shared<State>()) {}

namespace {

struct Ticket {
    std::shared_ptr<UiQueue::State> state;
    std::uint64_t job;
};

gboolean run_job(gpointer data) {
    auto& ticket = *static_cast<Ticket*>(data);
    std::function<void()> job;
    {
        auto lock = take_counted(ticket.state->mutex);
        auto it = ticket.state->jobs.find(ticket.job);
        if (it == ticket.state->jobs.end()) return G_SOURCE_REMOVE;
        job = std::move(it->second);
        ticket.state->jobs.erase(it);
    }
    job();
    return G_SOURCE_REMOVE;
}

}  // namespace

void UiQueue::post(std::function<void()> job, Priority priority) const {
    std::function<void()> dropped;
    std::uint64_t number = 0;
    bool closed = false;
    {
        auto lock = take_counted(state_->mutex);
        closed = state_->closed;
        if (closed) {
            dropped = std::move(job);  // destroyed below, outside the lock
        } else {
            number = state_->next++;
            state_->jobs.emplace(number, std::move(job));
        }
    }
    if (closed) return;
    // g_idle_add_full only attaches a source to the default context: the
    // thread that runs the main loop dispatches it, whoever calls this, and
    // sources of one priority run in the order they were attached. The main
    // loop reaches no source while one of a higher priority is ready: at
    // idle priority background jobs leave the web view's messages (the pages'
    // calls) and drawing their turn.
    g_idle_add_full(priority == Priority::reply ? G_PRIORITY_DEFAULT : G_PRIORITY_DEFAULT_IDLE, &run_job,
                    new Ticket{state_, number}, [](gpointer data) { delete static_cast<Ticket*>(data); });
}

void UiQueue::close() const {
    std::map<std::uint64_t, std::function<void()>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        dropped.swap(state_->jobs);
    }
}

}  // namespace plovin::shell

// Work carried to the GTK back end's UI thread. Each job is queued and run
// there by the main loop, in order, never on the thread that posts it, also
// before the loop has started. Once the queue is closed (the loop has
// ended), no job runs any more: those still queued are destroyed on the UI
// thread by `close`, later ones at once on their poster's thread, so jobs
// must own nothing of the toolkit. Copies share one queue, which outlives
// the shell as long as a copy does.
#pragma once

#include <functional>
#include <memory>

namespace plovin::shell {

class UiQueue {
public:
    UiQueue();

    // Background jobs run when the main loop has nothing else to do, so a
    // stream of them (events emitted without pause) cannot starve the web
    // view's own messages or drawing. A reply job runs before those: there
    // is one per page call, so replies cannot flood the loop, and a page
    // waits for each.
    enum class Priority { background, reply };

    void post(std::function<void()> job, Priority priority = Priority::background) const;
    // UI thread: runs nothing more and drops what is queued.
    void close() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace plovin::shell

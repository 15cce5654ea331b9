/*
 * Holds the overlay's shared record and settings and runs its two queues. Status messages and
 * overlay jobs go through separate channels, each drained by one long-lived task that awaits an
 * item fully before taking the next, which gives both their order. Settings and the opened window
 * system share one plain mutex, while the record has an async one that coroutines can hold across
 * an await.
 */
#include "services/float_controller_window/float_tracker_state.hpp"

#include "store/event_store.hpp"

namespace plovin::services::float_controller_window {

void TrackerLink::follow(WindowId window) {
    std::lock_guard lock(mutex_);
    followed_ = window;
    if (watcher_) watcher_->follow(window);
}

// Works in either order with follow(): a window chosen earlier is passed on here. The pointer is
// not owned, so it must be set to null before the watcher is destroyed; the lock keeps a follow()
// from using it meanwhile.
void TrackerLink::set_watcher(platform::WindowWatcher* watcher) {
    std::lock_guard lock(mutex_);
    watcher_ = watcher;
    if (watcher_ && followed_ != 0) watcher_->follow(followed_);
}

runtime::AsyncMutex<FloatTrackerState>& float_tracker_state() {
    // Not deleted, so tasks still running while the process exits find it valid.
    static auto* state = new runtime::AsyncMutex<FloatTrackerState>();
    return *state;
}

namespace {

std::mutex options_mutex;
FloatControllerOptions& options_slot() {
    static FloatControllerOptions options;
    return options;
}
std::shared_ptr<platform::WindowSystem> desktop;  // guarded by options_mutex

// A queue drained by one task, started on first use.
template <class T>
class Drain {
public:
    template <class F>
    explicit Drain(F handle) {
        auto [tx, rx] = runtime::make_unbounded_channel<T>();
        tx_ = std::move(tx);
        // Receiver and handler are parameters, not captures: the lambda is a temporary, and its
        // captures would be gone when the coroutine resumes.
        runtime::spawn([](runtime::Receiver<T> rx, F handle) -> runtime::Async<void> {
            for (;;) {
                auto item = co_await rx.recv();
                if (!item) co_return;
                T value = std::move(*item);
                co_await handle(value);
            }
        }(std::move(rx), std::move(handle)));
    }
    void push(T item) { (void)tx_.try_send(std::move(item)); }

private:
    runtime::Sender<T> tx_;
};

Drain<Json>& publisher() {
    static auto* drain = new Drain<Json>([](Json& message) -> runtime::Async<void> {
        co_await store::event_emit(store::EventKind::FloatControllerWindowStatus, message);
    });
    return *drain;
}

Drain<OverlayJob>& worker() {
    static auto* drain = new Drain<OverlayJob>([](OverlayJob& job) -> runtime::Async<void> {
        // An exception escaping from a job would end the drain's loop, and no later job would run.
        try {
            co_await job();
        } catch (...) {
            // A failed task changes nothing more; the next one runs.
        }
    });
    return *drain;
}

}  // namespace

void set_float_controller_options(FloatControllerOptions options) {
    std::lock_guard lock(options_mutex);
    options_slot() = std::move(options);
}

FloatControllerOptions float_controller_options() {
    std::lock_guard lock(options_mutex);
    return options_slot();
}

std::expected<std::shared_ptr<platform::WindowSystem>, std::string> float_window_system() {
    std::lock_guard lock(options_mutex);
    if (options_slot().window_system) return options_slot().window_system;
    // A failed opening is not remembered, so the next call tries again.
    if (!desktop) {
        auto opened = platform::open_window_system();
        if (!opened) return std::unexpected(opened.error());
        desktop = std::move(*opened);
    }
    return desktop;
}

void float_tracker_send_status(std::string name) {
    publisher().push(Json{{"status", std::move(name)}, {"data", nullptr}});
}

void float_tracker_send_status_data(std::string name, Json data) {
    publisher().push(Json{{"status", std::move(name)}, {"data", std::move(data)}});
}

void run_overlay_job(OverlayJob job) { worker().push(std::move(job)); }

}  // namespace plovin::services::float_controller_window

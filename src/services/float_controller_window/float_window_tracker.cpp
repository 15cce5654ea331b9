/*
 * Finds the window with the wanted title, attaches to it and turns window events into attach,
 * focus, blur, moveresize and detach messages. The tracker coroutine puts a stop sender and its
 * link into the shared record, starts a watcher whose sink fills a channel, and handles the events
 * one by one under the record's lock. The link also serves as the tracker's identity: once the
 * record holds another one or none, the loop ends. The handlers expect their caller to hold that
 * lock.
 */
#include "services/float_controller_window/float_window_tracker.hpp"

#include "runtime/log.hpp"
#include "runtime/select.hpp"
#include "services/float_controller_window/open_float_controller_window.hpp"

namespace plovin::services::float_controller_window {

namespace {

constexpr const char* target = "Plovin::services::float_controller_window";

// Zero stands for no window, so a field that is set to 0 counts as absent too.
bool present(const std::optional<WindowId>& w) { return w && *w != 0; }

}  // namespace

Json bounds_json(const platform::ClientArea& a) {
    return Json{{"x", a.x}, {"y", a.y}, {"width", a.width}, {"height", a.height}};
}

// The `focused` flag lets each change through once: the target coming to the front sends one
// focus, and another window coming to the front sends one blur. Without a target, the window in
// front is tried for attachment.
void float_tracker_on_foreground(FloatTrackerState& state, platform::WindowSystem& windows, WindowId window) {
    if (windows.is_hung(window)) return;
    if (state.target_window && *state.target_window == window) {
        if (state.focused) return;
        state.focused = true;
        // The focus is sent even when the area cannot be read; the receiver checks the bounds
        // itself.
        const auto area = windows.client_area(window).value_or(platform::ClientArea{});
        float_tracker_send_status_data("focus", Json{{"is_fullscreen", -1}, {"bounds", bounds_json(area)}});
        return;
    }
    if (state.target_window) {
        if (state.focused) {
            state.focused = false;
            float_tracker_send_status("blur");
        }
        return;
    }
    float_tracker_attach(state, windows, window);
}

// The target is stored after the last check has passed, so a refused window leaves the search open
// for the next foreground or name change. Title and target must match exactly, and the process is
// compared only when one is known.
void float_tracker_attach(FloatTrackerState& state, platform::WindowSystem& windows, WindowId window) {
    if (state.target_window) return;
    auto title = windows.window_title(window);
    if (!title) return;
    if (!state.target_title || *title != *state.target_title) return;
    if (!windows.window_exists(window)) return;
    if (state.target_pid && windows.window_pid(window) != *state.target_pid) return;
    // Followed before its bounds are read, so that no move in between is lost.
    if (state.tracker) state.tracker->follow(window);
    auto area = windows.client_area(window);
    if (!area) {
        // Undoes the follow above, since this window was not attached after all.
        if (state.tracker) state.tracker->follow(0);
        return;
    }
    state.target_window = window;
    Json data{{"is_fullscreen", -1}, {"has_access", false}, {"bounds", bounds_json(*area)}};
    float_tracker_send_status_data("attach", data);
    // The handlers here pass the window taken to be in front, so a focus goes out right behind the
    // attach. It is this second message that brings up the overlay.
    state.focused = true;
    float_tracker_send_status_data("focus", std::move(data));
}

void float_tracker_on_moveresize(platform::WindowSystem& windows, WindowId window) {
    // Reads the area as it is now and not at the time of the event, so one event can stand for a
    // whole run of moves.
    auto area = windows.client_area(window);
    if (!area) return;
    float_tracker_send_status_data("moveresize", Json{{"bounds", bounds_json(*area)}});
}

void float_tracker_on_event(FloatTrackerState& state, platform::WindowSystem& windows,
                            const platform::WindowEvent& event) {
    using K = platform::WindowEventKind;
    const WindowId w = event.window;
    if (event.kind == K::poll) {
        // Polls keep naming the window in front, so only a change is handled; this picks up a
        // switch for which no foreground event came.
        if (!present(state.last_foreground) || *state.last_foreground != w) {
            state.last_foreground = w;
            float_tracker_on_foreground(state, windows, w);
        }
        return;
    }
    if (!state.open) return;
    // Until a first window in front is known there is nothing to compare an event with.
    if (!state.target_window && !state.last_foreground) return;
    const bool is_target = present(state.target_window) && *state.target_window == w;
    switch (event.kind) {
        case K::foreground:
        case K::minimize_end:
            state.last_foreground = w;
            float_tracker_on_foreground(state, windows, w);
            break;
        case K::name_change:
            // A window may get its title after it came to the front, so the match is tried again.
            if (present(state.last_foreground) && *state.last_foreground == w) float_tracker_attach(state, windows, w);
            break;
        case K::location_change:
            if (is_target) float_tracker_on_moveresize(windows, w);
            break;
        case K::destroy:
            // The record stays as it is here; the status handler answers "detach" by queueing the
            // close task.
            if (is_target) float_tracker_send_status("detach");
            break;
        case K::poll:
            break;
    }
}

// Clears the record for the next run; the caller must hold its lock. Clearing `tracker` also ends
// a loop that has already taken an event from the channel, as it compares its link before handling
// it.
void float_tracker_stop(FloatTrackerState& state) {
    state.open = false;
    state.page_ready = false;
    state.collapsed.reset();
    state.float_window.reset();
    state.click_target.reset();
    // The field is emptied before the call, so the hook cannot run twice even if it leads back
    // here.
    if (auto on_stop = std::exchange(state.on_stop, nullptr)) on_stop();
    if (state.stop_sender) {
        (void)state.stop_sender->try_send(std::monostate{});
        state.stop_sender.reset();
    }
    state.tracker.reset();
    state.target_window.reset();
    state.target_title.reset();
    state.target_pid.reset();
    state.focused = false;
}

runtime::Async<void> float_window_tracker(app::AppHandle app) {
    auto windows = float_window_system();
    if (!windows) {
        LOG_ERROR_F(target, (log::Fields{{"msg", "Failed to receive thread ID"}, {"cause", windows.error()}}), "");
        co_await close_float_controller_window(app);
        co_return;
    }
    const auto options = float_controller_options();
    auto [stop_tx, stop_rx] = runtime::make_channel<std::monostate>(1);
    auto [event_tx, event_rx] = runtime::make_unbounded_channel<platform::WindowEvent>();
    auto link = std::make_shared<TrackerLink>();
    {
        auto state = co_await float_tracker_state().lock();
        if (!state->open) co_return;  // closed before it could start
        state->stop_sender = stop_tx;  // an older tracker's sender goes: it ends
        state->tracker = link;
    }
    stop_tx = runtime::Sender<std::monostate>();  // the record holds the only one

    auto sink = [tx = event_tx, link](const platform::WindowEvent& e) {
        // For moves of window 7, the first exchange returns 0 and the event is sent; the next
        // returns 7 and is dropped, until the loop below sets the mark back to 0.
        if (e.kind == platform::WindowEventKind::location_change && link->move_queued.exchange(e.window) == e.window)
            return;
        (void)tx.try_send(e);
    };
    // The sink now has the only sender, so the channel closes when the watcher lets go of it.
    event_tx = runtime::Sender<platform::WindowEvent>();
    auto watcher = (*windows)->watch(std::move(sink), platform::WatchOptions{options.watch_tick});
    if (!watcher) {
        LOG_ERROR_F(target, (log::Fields{{"msg", "Failed to receive thread ID"}, {"cause", watcher.error()}}), "");
        bool ours = false;
        {
            auto state = co_await float_tracker_state().lock();
            // A later tracker may have taken over, and its overlay must not be closed. The inner
            // scope frees the lock before the close is awaited.
            ours = state->tracker == link;
        }
        if (ours) {
            co_await close_float_controller_window(app);
        }
        co_return;
    }
    link->set_watcher(watcher->get());
    {
        // The window in front is read once the watcher runs: a change after
        // this read comes as an event, none falls in between.
        auto state = co_await float_tracker_state().lock();
        // The record may have been stopped or handed on while the watcher was starting.
        if (state->tracker == link) {
            const WindowId now = (*windows)->active_window();
            state->last_foreground = now;
            float_tracker_on_foreground(*state, **windows, now);
        }
    }

    for (bool first = true;; first = !first) {
        // Taken in turn when both are ready, so neither side starves.
        std::optional<platform::WindowEvent> event;
        bool stop = false;
        if (first) {
            auto got = co_await runtime::select(stop_rx, event_rx);
            // Index 0 covers a stop message as well as a sender dropped from the record.
            if (got.index() == 0) {
                stop = true;
            } else {
                event = std::get<1>(got);
                if (!event) stop = true;
            }
        } else {
            auto got = co_await runtime::select(event_rx, stop_rx);
            if (got.index() == 1) {
                stop = true;
            } else {
                event = std::get<0>(got);
                if (!event) stop = true;
            }
        }
        if (stop) break;
        if (event->kind == platform::WindowEventKind::location_change) {
            WindowId queued = event->window;
            // Cleared before the bounds are read, so a move arriving from here on is queued again
            // and the final position is not missed. The exchange leaves the mark alone if another
            // window's move has replaced it.
            link->move_queued.compare_exchange_strong(queued, 0);
        }
        auto state = co_await float_tracker_state().lock();
        if (state->tracker != link) break;  // stopped, or a later tracker runs
        float_tracker_on_event(*state, **windows, *event);
    }
    // The record may still hold the link, so a later follow() must not reach the watcher destroyed
    // below.
    link->set_watcher(nullptr);
    // Joining the watcher's thread waits for its poll to end: off the workers.
    auto join_watcher = [w = std::move(*watcher)]() mutable { w.reset(); };
    // Awaited while `windows` is still held in this frame, so the window system outlives its
    // watcher.
    co_await runtime::spawn_blocking(std::move(join_watcher));
}

}  // namespace plovin::services::float_controller_window

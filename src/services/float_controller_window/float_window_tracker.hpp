// The game-window tracker: follows the window titled `target_title` for the
// overlay and publishes "attach", "focus", "blur", "moveresize" and
// "detach" status messages as it comes to the front, loses it, moves and
// goes away.
//
// The desktop's events come from a platform watcher (a thread with its own
// display connection); each is handled in order by the tracker task, under
// the record's lock, which also waits for the stop without holding a
// runtime thread.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/float_controller_window/float_tracker_state.hpp"

namespace plovin::services::float_controller_window {

// Runs until float_tracker_stop (or a later tracker's start) ends it.
runtime::Async<void> float_window_tracker(app::AppHandle app);

// The handlers; the caller holds the lock and passes the record.
void float_tracker_on_foreground(FloatTrackerState& state, platform::WindowSystem& windows, WindowId window);
void float_tracker_attach(FloatTrackerState& state, platform::WindowSystem& windows, WindowId window);
void float_tracker_on_moveresize(platform::WindowSystem& windows, WindowId window);
// One desktop event, as the tracker task handles it.
void float_tracker_on_event(FloatTrackerState& state, platform::WindowSystem& windows,
                            const platform::WindowEvent& event);

// Clears the record, runs `on_stop` and wakes the tracker so that it ends.
// The caller holds the lock.
void float_tracker_stop(FloatTrackerState& state);

// The bounds {"x", "y", "width", "height"} of a client area.
Json bounds_json(const platform::ClientArea& area);

}  // namespace plovin::services::float_controller_window

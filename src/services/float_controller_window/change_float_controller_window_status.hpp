// The floating controller's status events: the tracker's status messages
// and the overlay hotkey turned into operations on window
// "float-controller" and events for its page ("show", "hide", "focus",
// "blur", "move", each with the payload "").
//
// The listeners only read payloads and queue status tasks; every task runs
// on the overlay worker, one after the other in the order queued, each
// under the record's lock for its whole run.
#pragma once

#include "services/app/app_handle.hpp"
#include "services/float_controller_window/float_tracker_state.hpp"
#include "store/event_store.hpp"
#include "tools/window_records.hpp"

#include <optional>

namespace plovin::services::float_controller_window {

// What the two listeners do with one payload (FloatControllerWindowStatus,
// HotKeyHit); both return at once.
void float_window_status_handle(const app::AppHandle& app, const Json& payload);
void float_window_hotkey_handle(const app::AppHandle& app, const Json& payload);

// Starts the two listeners; running the returned action ends both.
runtime::Async<store::ListenerStopAction> float_window_listeners_start(app::AppHandle app);

// Whether a HotKeyHit payload is the overlay's toggle (Alt and H).
bool is_overlay_toggle(const Json& payload);

// The usable bounds in "data"."bounds" of a status payload: none when
// missing, unreadable or of zero size.
std::optional<tools::WindowBounds> status_bounds(const Json& payload);

// The window size and position, in logical units, that cover `bounds`
// (physical pixels) at the overlay's scale factor.
shell::WindowBounds logical_bounds(const tools::WindowBounds& bounds, double scale_factor);

// The status tasks, queued on the overlay worker.
void float_controller_show_task(app::AppHandle app, Json payload);
void float_controller_hide_task(app::AppHandle app);
void float_controller_blur_task(app::AppHandle app);
void float_controller_foreground_task();
void float_controller_focus_task(app::AppHandle app);
void float_controller_close_task(app::AppHandle app);
void float_controller_move_task(app::AppHandle app, tools::WindowBounds bounds);
void float_controller_window_op_task(app::AppHandle app);

// Queues the move task for the payload's bounds, when usable.
void float_window_follow_bounds(const app::AppHandle& app, const Json& payload);

}  // namespace plovin::services::float_controller_window

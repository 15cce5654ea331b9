/*
 * Maps status messages and a two-key hotkey to operations on the overlay window. The handlers
 * leave the window alone and queue jobs; most jobs lock the tracker record, give up if it is not
 * open, and then adjust the window and tell its page. The field `collapsed` steers them with three
 * values: empty after a hide or a tracker stop, true after a show or blur, false after a focus.
 * The jobs compare it first, so a repeated request does nothing, and the hotkey reads it to choose
 * between focus and blur.
 */
#include "services/float_controller_window/change_float_controller_window_status.hpp"

#include "services/float_controller_window/open_float_controller_window.hpp"
#include "tools/record.hpp"

#include <set>

namespace plovin::services::float_controller_window {

namespace {

const std::string label = float_controller_label;

void emit(const app::AppHandle& app, const char* event) { (void)app.shell().emit(label, event, Json("")); }

// A missing, zero or negative scale becomes 1.0, because logical_bounds divides by it and zero
// would give infinite or undefined sizes.
double overlay_scale(const app::AppHandle& app) {
    auto scale = app.shell().scale_factor(label);
    return scale && *scale > 0 ? *scale : 1.0;
}

}  // namespace

bool is_overlay_toggle(const Json& payload) {
    if (!payload.is_array() || payload.size() != 2) return false;
    // A set makes the order irrelevant: ["72","18"] matches, while ["18","18"] shrinks to one
    // entry and fails. The codes must be strings; the numbers 18 and 72 are refused above.
    std::set<std::string> keys;
    for (const auto& k : payload) {
        if (!k.is_string()) return false;
        keys.insert(k.get<std::string>());
    }
    return keys == std::set<std::string>{"18", "72"};
}

std::optional<tools::WindowBounds> status_bounds(const Json& payload) {
    // The key is checked before it is read, as indexing a const JSON object needs an existing key.
    // Messages from float_tracker_send_status carry a null "data" and end at the next check.
    if (!payload.is_object() || !payload.contains("data")) return std::nullopt;
    const Json& data = payload["data"];
    if (!data.is_object() || !data.contains("bounds")) return std::nullopt;
    auto bounds = tools::read_record<tools::WindowBounds>(data["bounds"]);
    if (!bounds || bounds->width <= 0 || bounds->height <= 0) return std::nullopt;
    return *bounds;
}

shell::WindowBounds logical_bounds(const tools::WindowBounds& b, double scale_factor) {
    // As a desktop of one DPI: D = 96 × scale, each value divided first.
    const double dpi = 96.0 * scale_factor;
    // With a scale of 1.5, `dpi` is 144, so a physical width of 1920 becomes 1920 / 144 × 96 =
    // 1280 logical units.
    return shell::WindowBounds{double(b.x) / dpi * 96.0, double(b.y) / dpi * 96.0, double(b.width) / dpi * 96.0,
                               double(b.height) / dpi * 96.0};
}

// The tracker's "blur" leads to the hide task, not to the blur task, which belongs to the hotkey
// toggle. Other texts are ignored, among them "attach", which the tracker follows with a "focus"
// of its own.
void float_window_status_handle(const app::AppHandle& app, const Json& payload) {
    if (!payload.is_object() || !payload.contains("status") || !payload["status"].is_string()) return;
    const std::string status = payload["status"].get<std::string>();
    if (status == "blur") {
        float_controller_hide_task(app);
    } else if (status == "detach") {
        float_controller_close_task(app);
    } else if (status == "focus") {
        float_controller_show_task(app, payload);
    } else if (status == "moveresize") {
        float_window_follow_bounds(app, payload);
    }
}

void float_window_hotkey_handle(const app::AppHandle& app, const Json& payload) {
    if (is_overlay_toggle(payload)) float_controller_window_op_task(app);
}

namespace {

// Finishes without suspending; the wrapper gives the plain handler the awaitable form that the
// event store's callback has.
runtime::Async<void> on_status(app::AppHandle app, Json payload) {
    float_window_status_handle(app, payload);
    co_return;
}

runtime::Async<void> on_hotkey(app::AppHandle app, Json payload) {
    float_window_hotkey_handle(app, payload);
    co_return;
}

}  // namespace

runtime::Async<store::ListenerStopAction> float_window_listeners_start(app::AppHandle app) {
    store::EventCallback status_callback = [app](Json p) { return on_status(app, std::move(p)); };
    store::EventCallback hotkey_callback = [app](Json p) { return on_hotkey(app, std::move(p)); };
    auto status = co_await store::event_listen(store::EventKind::FloatControllerWindowStatus, std::move(status_callback));
    auto hotkey = co_await store::event_listen(store::EventKind::HotKeyHit, std::move(hotkey_callback));
    co_return store::ListenerStopAction(std::move(status), std::move(hotkey));
}

void float_window_follow_bounds(const app::AppHandle& app, const Json& payload) {
    // A move without usable bounds would put the overlay at 0 × 0: skipped.
    if (auto bounds = status_bounds(payload)) float_controller_move_task(app, *bounds);
}

namespace {

runtime::Async<void> show_job(app::AppHandle app, Json payload) {
    auto state = co_await float_tracker_state().lock();
    // Comparing the optional with true stops only a show that is already in effect; both the empty
    // value and false go on.
    if (!state->open || state->collapsed == true) co_return;
    // A shown overlay counts as collapsed, so the next toggle gives it the focus.
    state->collapsed = true;
    float_window_follow_bounds(app, payload);  // runs after this task
    if (!app.shell().has_window(label)) co_return;
    // The record stays locked during this pause, so tracker events and later jobs wait until the
    // overlay has been shown.
    co_await runtime::sleep_for(float_controller_options().show_wait);
    (void)app.shell().set_ignore_cursor_events(label, false);
    (void)app.shell().set_always_on_top(label, true);
    emit(app, "show");
}

// Runs when the game has lost the foreground and decides whether the overlay itself took it. In
// that case the overlay stays and just goes click-through; otherwise it is hidden. It is left as
// it is when its handle is unknown, or when it has the input focus.
runtime::Async<void> hide_job(app::AppHandle app) {
    auto state = co_await float_tracker_state().lock();
    if (!state->open || !state->collapsed) co_return;
    if (!app.shell().has_window(label)) co_return;
    bool in_front = false;
    if (state->last_foreground) {
        const auto handle = app.shell().native_handle(label);
        if (handle == 0) co_return;
        in_front = *state->last_foreground == handle;
    }
    if (app.shell().is_focused(label).value_or(false)) co_return;
    if (in_front) {
        // The tracker cleared this flag when it sent the blur. Set again, it makes the game's
        // return to the front send no new focus, while a move to a third window sends another blur
        // and comes back to this job.
        state->focused = true;
        state->collapsed = true;
        (void)app.shell().set_ignore_cursor_events(label, true);
        emit(app, "blur");
    } else {
        // Empty stands for hidden: the next show_job gets through, and the toggle does nothing
        // until then.
        state->collapsed.reset();
        (void)app.shell().set_ignore_cursor_events(label, true);
        emit(app, "hide");
        emit(app, "blur");
    }
}

runtime::Async<void> blur_job(app::AppHandle app) {
    auto state = co_await float_tracker_state().lock();
    if (!state->open || state->collapsed == true) co_return;
    state->collapsed = true;
    if (!app.shell().has_window(label)) co_return;
    (void)app.shell().set_ignore_cursor_events(label, true);
    emit(app, "blur");
}

runtime::Async<void> foreground_job() {
    auto state = co_await float_tracker_state().lock();
    // An id of 0 counts as no window, the same as an empty field.
    if (!state->open || !state->target_window || *state->target_window == 0) co_return;
    if (auto windows = float_window_system()) (void)(*windows)->activate(*state->target_window);
}

runtime::Async<void> focus_job(app::AppHandle app) {
    auto state = co_await float_tracker_state().lock();
    // The mirror of blur_job: an empty value passes here too, so only an overlay that already has
    // the focus is skipped.
    if (!state->open || state->collapsed == false) co_return;
    state->collapsed = false;
    if (!app.shell().has_window(label)) co_return;
    (void)app.shell().set_ignore_cursor_events(label, false);
    (void)app.shell().set_always_on_top(label, true);
    emit(app, "focus");
}

runtime::Async<void> close_job(app::AppHandle app) {
    co_await close_float_controller_window(app);
}

// Does not look at `collapsed`, so the overlay follows the game window while hidden as well.
runtime::Async<void> move_job(app::AppHandle app, tools::WindowBounds bounds) {
    auto state = co_await float_tracker_state().lock();
    if (!state->open) co_return;
    if (!app.shell().has_window(label)) co_return;
    emit(app, "move");
    (void)app.shell().set_bounds(label, logical_bounds(bounds, overlay_scale(app)));
}

// Changes nothing itself, as it holds the record's lock; the jobs it queues take the lock after it
// has ended. After a show `collapsed` is true, so the first toggle focuses and sets it false; the
// second queues blur and then foreground, so the overlay is click-through before the game window
// is activated.
runtime::Async<void> window_op_job(app::AppHandle app) {
    auto state = co_await float_tracker_state().lock();
    if (!state->open || !state->collapsed) co_return;
    if (*state->collapsed) {
        float_controller_focus_task(app);
    } else {
        float_controller_blur_task(app);
        float_controller_foreground_task();
    }
}

}  // namespace

void float_controller_show_task(app::AppHandle app, Json payload) {
    // The payload is moved into the job because the job runs after the caller has returned.
    run_overlay_job([app, payload = std::move(payload)]() { return show_job(app, payload); });
}
void float_controller_hide_task(app::AppHandle app) { run_overlay_job([app]() { return hide_job(app); }); }
void float_controller_blur_task(app::AppHandle app) { run_overlay_job([app]() { return blur_job(app); }); }
void float_controller_foreground_task() { run_overlay_job([]() { return foreground_job(); }); }
void float_controller_focus_task(app::AppHandle app) { run_overlay_job([app]() { return focus_job(app); }); }
void float_controller_close_task(app::AppHandle app) { run_overlay_job([app]() { return close_job(app); }); }
void float_controller_move_task(app::AppHandle app, tools::WindowBounds bounds) {
    run_overlay_job([app, bounds]() { return move_job(app, bounds); });
}
void float_controller_window_op_task(app::AppHandle app) { run_overlay_job([app]() { return window_op_job(app); }); }

}  // namespace plovin::services::float_controller_window

/*
 * Opens and closes the float controller window and relays messages between it and the main page.
 * Opening takes two steps: a claim, then the open that consumes it. The tracker state, reached
 * through its async lock, carries the flags by which these bodies record that the page is ready
 * and learn whether the window is open.
 */
#include "controller/float_controller_window/float_controller_window.hpp"

#include "services/float_controller_window/change_float_controller_window_status.hpp"
#include "services/float_controller_window/open_float_controller_window.hpp"

namespace plovin::controller::float_controller_window {

namespace svc = services::float_controller_window;

namespace {

InvokeResult success() { return InvokeResult{true, "成功", nullptr}; }

// A key's text; anything else (missing, null, a number) is the empty text.
std::string text_of(const Json& params, const char* key) {
    if (!params.is_object()) return {};
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

runtime::Async<BodyResult> float_controller_window_open(Json params, services::app::AppHandle app) {
    // Claimed before the parameters are read, so a refused claim's text wins over the one for a
    // missing target.
    auto claimed = co_await svc::claim_float_controller_open(app);
    if (!claimed) co_return std::unexpected(claimed.error());
    std::string pid = text_of(params, "targetWindowPid");
    std::string path = text_of(params, "targetWindowFilePath");
    std::string title = text_of(params, "targetWindowTitle");
    // One of the three is enough. A pid sent as the number 1234 reads as empty, so without a path
    // or title it is rejected.
    if (pid.empty() && path.empty() && title.empty()) co_return std::unexpected(std::string(missing_target_text));
    auto open = svc::open_float_controller_window(std::move(*claimed), app, std::move(title), std::move(path),
                                                  std::move(pid));
    auto opened = co_await std::move(open);
    if (!opened) co_return std::unexpected(opened.error());
    co_return success();
}

runtime::Async<InvokeResult> float_controller_window_close(services::app::AppHandle app) {
    co_await svc::close_float_controller_window(app);
    co_return success();
}

runtime::Async<InvokeResult> float_controller_window_ui_load_complete() {
    auto state = co_await svc::float_tracker_state().lock();
    state->page_ready = true;
    co_return success();
}

runtime::Async<InvokeResult> float_controller_page_blur(services::app::AppHandle app) {
    // Neither call is awaited, so the reply does not wait for work they start.
    svc::float_controller_blur_task(app);
    svc::float_controller_foreground_task();
    co_return success();
}

// The emit result is dropped: the page gets success whether or not "main" received the value.
runtime::Async<InvokeResult> float_controller_cheatsvalue_change(Json params, services::app::AppHandle app) {
    (void)app.shell().emit("main", "float_controller_window_change_cheatsvalue", params);
    co_return success();
}

runtime::Async<InvokeResult> float_controller_client_notify_running_info(Json params, services::app::AppHandle app) {
    auto state = co_await svc::float_tracker_state().lock();
    // The lock is held over both the test and the emit, so no other holder can change `open` in
    // between. While the window is closed the info is dropped, not kept for later.
    if (state->open) (void)app.shell().emit(svc::float_controller_label, "change_running_info", params);
    co_return success();
}

}  // namespace plovin::controller::float_controller_window

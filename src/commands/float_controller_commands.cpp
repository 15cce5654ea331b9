/*
 * Carries the floating controller's page calls to their controller functions and turns each
 * outcome into the call's one reply. A wrapper owns its Invocation for the length of its
 * coroutine, so the reply handle stays valid across the awaited controller call. Where a command
 * takes `params`, it is read first, and a call without it is rejected before the controller is
 * reached.
 */
#include "commands/float_controller_commands.hpp"

#include "controller/float_controller_window/float_controller_window.hpp"

namespace plovin::commands {

namespace ctl = controller::float_controller_window;

// Unlike the other wrappers here, this one's controller call can fail: its error is moved into the
// rejection, and a success is unwrapped before it is answered.
runtime::Async<void> wrap_float_controller_window_open(Invocation call) {
    auto params = arg_json(call, "params");
    if (!params) {
        call.reply.reject(Json(params.error()));
        co_return;
    }
    auto result = co_await ctl::float_controller_window_open(std::move(*params), arg_app(call));
    if (!result) {
        call.reply.reject(Json(std::move(result.error())));
        co_return;
    }
    call.reply.answer(std::move(*result));
}

runtime::Async<void> wrap_float_controller_window_close(Invocation call) {
    auto result = co_await ctl::float_controller_window_close(arg_app(call));
    call.reply.answer(std::move(result));
}

// Needs neither page arguments nor the application handle, so nothing can reject the call before
// the controller runs.
runtime::Async<void> wrap_float_controller_window_ui_load_complete(Invocation call) {
    auto result = co_await ctl::float_controller_window_ui_load_complete();
    call.reply.answer(std::move(result));
}

runtime::Async<void> wrap_float_controller_page_blur(Invocation call) {
    auto result = co_await ctl::float_controller_page_blur(arg_app(call));
    call.reply.answer(std::move(result));
}

runtime::Async<void> wrap_float_controller_cheatsvalue_change(Invocation call) {
    auto params = arg_json(call, "params");
    if (!params) {
        call.reply.reject(Json(params.error()));
        co_return;
    }
    auto result = co_await ctl::float_controller_cheatsvalue_change(std::move(*params), arg_app(call));
    call.reply.answer(std::move(result));
}

runtime::Async<void> wrap_float_controller_client_notify_running_info(Invocation call) {
    auto params = arg_json(call, "params");
    if (!params) {
        call.reply.reject(Json(params.error()));
        co_return;
    }
    auto result = co_await ctl::float_controller_client_notify_running_info(std::move(*params), arg_app(call));
    call.reply.answer(std::move(result));
}

}  // namespace plovin::commands

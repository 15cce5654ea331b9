/*
 * Starts the speed controller's bodies for the page. The two list commands and the start command
 * run through one shared coroutine that needs `params`; the stop command reads no page argument.
 * Both paths fetch `speedPluginsState` from the managed states on each call, so a call made before
 * that state is registered is rejected and a later one can succeed.
 */
#include "commands/speed_commands.hpp"

#include "controller/speed/speed.hpp"

namespace plovin::commands {

namespace {

using State = services::speed::SpeedPluginsState;
using Body = runtime::Async<std::expected<tools::InvokeResult, std::string>> (*)(
    Json, services::app::AppHandle, shell::Managed<State>, controller::speed::SpeedCommandOptions);

// `params` (any JSON value, required), the application handle and
// speedPluginsState; the body's failure text rejects the call.
runtime::Async<void> wrap_with_params(Invocation call, Body body) {
    auto params = arg_json(call, "params");
    if (!params) {
        call.reply.reject(Json(params.error()));
        co_return;
    }
    auto app = arg_app(call);
    // Looked up after `params`, so a call lacking both is told about `params`.
    auto state = arg_state<State>(call, "speedPluginsState");
    if (!state) {
        call.reply.reject(Json(state.error()));
        co_return;
    }
    auto run = body(std::move(*params), std::move(app), std::move(*state), {});
    auto result = co_await std::move(run);
    call.reply.answer_outcome(std::move(result));
}

}  // namespace

runtime::Async<void> wrap_speed_get_all_area_list(Invocation call) {
    return wrap_with_params(std::move(call), &controller::speed::speed_get_all_area_list);
}

runtime::Async<void> wrap_speed_get_all_node_list(Invocation call) {
    return wrap_with_params(std::move(call), &controller::speed::speed_get_all_node_list);
}

runtime::Async<void> wrap_speed_start(Invocation call) {
    return wrap_with_params(std::move(call), &controller::speed::speed_start);
}

// Has its own coroutine because speed_stop takes neither JSON nor options, which the Body
// signature requires.
runtime::Async<void> wrap_speed_stop(Invocation call) {
    auto app = arg_app(call);
    auto state = arg_state<State>(call, "speedPluginsState");
    if (!state) {
        call.reply.reject(Json(state.error()));
        co_return;
    }
    auto run = controller::speed::speed_stop(std::move(app), std::move(*state));
    auto result = co_await std::move(run);
    call.reply.answer_outcome(std::move(result));
}

}  // namespace plovin::commands

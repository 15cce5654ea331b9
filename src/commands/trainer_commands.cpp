/*
 * Connects the trainer commands to their controller bodies through two shared coroutines, one for
 * bodies that take `params` and one for those that do not. Both obtain the application handle,
 * bridge and plugins state from `supplied`, await the body and pass its outcome to `answer`. A
 * command is therefore defined by which coroutine it uses and which body it passes.
 */
#include "commands/trainer_commands.hpp"

#include "controller/vund/trainer.hpp"

namespace plovin::commands {

namespace {

namespace cv = controller::vund;

using WithParams = cv::Outcome (*)(Json, services::app::AppHandle, cv::Bridge, cv::PluginsState, cv::TrainerOptions);
using WithoutParams = cv::Outcome (*)(services::app::AppHandle, cv::Bridge, cv::PluginsState, cv::TrainerOptions);

// The shell's part of the arguments, in reading order.
struct Supplied {
    // Each member is moved out into the body's arguments, so a Supplied serves one call.
    services::app::AppHandle app;
    cv::Bridge bridge;
    cv::PluginsState state;
};

// Stops at the first state that is absent and returns its text: with neither registered, the page
// reads that `xgqBridgePipe` is not ready. Nothing is answered here; the caller turns the error
// into the rejection.
std::expected<Supplied, std::string> supplied(const Invocation& call) {
    auto app = arg_app(call);
    auto bridge = arg_state<services::bridge::BridgePipe>(call, "xgqBridgePipe");
    if (!bridge) return std::unexpected(bridge.error());
    auto state = arg_state<services::vund::VundPluginsState>(call, "vundPluginsState");
    if (!state) return std::unexpected(state.error());
    return Supplied{std::move(app), std::move(*bridge), std::move(*state)};
}

void answer(Invocation& call, std::expected<tools::InvokeResult, std::string> result) {
    if (!result) {
        call.reply.reject(Json(std::move(result.error())));
        return;
    }
    call.reply.answer(std::move(*result));
}

runtime::Async<void> wrap_with_params(Invocation call, WithParams body) {
    // `params` is read before the managed states, so its absence is reported even while those are
    // not ready.
    auto params = arg_json(call, "params");
    if (!params) {
        call.reply.reject(Json(params.error()));
        co_return;
    }
    auto args = supplied(call);
    if (!args) {
        call.reply.reject(Json(args.error()));
        co_return;
    }
    auto run = body(std::move(*params), std::move(args->app), std::move(args->bridge), std::move(args->state), {});
    auto result = co_await std::move(run);
    answer(call, std::move(result));
}

runtime::Async<void> wrap_without_params(Invocation call, WithoutParams body) {
    auto args = supplied(call);
    if (!args) {
        call.reply.reject(Json(args.error()));
        co_return;
    }
    auto run = body(std::move(args->app), std::move(args->bridge), std::move(args->state), {});
    auto result = co_await std::move(run);
    answer(call, std::move(result));
}

}  // namespace

runtime::Async<void> wrap_vund_start(Invocation call) { return wrap_with_params(std::move(call), &cv::vund_start); }
// Stop takes no `params`; the two function-pointer types make a body paired with the wrong
// coroutine fail to compile.
runtime::Async<void> wrap_vund_stop(Invocation call) { return wrap_without_params(std::move(call), &cv::vund_stop); }
runtime::Async<void> wrap_vund_check_anticheat(Invocation call) {
    return wrap_with_params(std::move(call), &cv::vund_check_anticheat);
}
runtime::Async<void> wrap_vund_get_game_process_info(Invocation call) {
    return wrap_with_params(std::move(call), &cv::vund_get_game_process_info);
}
runtime::Async<void> wrap_vund_get_process_list(Invocation call) {
    return wrap_without_params(std::move(call), &cv::vund_get_process_list);
}
runtime::Async<void> wrap_vund_send_command(Invocation call) {
    return wrap_with_params(std::move(call), &cv::vund_send_command);
}
runtime::Async<void> wrap_vund_check_process_list(Invocation call) {
    return wrap_with_params(std::move(call), &cv::vund_check_process_list);
}

}  // namespace plovin::commands

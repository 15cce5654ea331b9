/*
 * Answers the two install-status queries by collecting each body's inputs before starting it.
 * `installParams` is checked for presence only, so any JSON kind passes, and the first input that
 * is absent rejects the call.
 */
#include "commands/install_commands.hpp"

#include "controller/vund/install_status.hpp"

namespace plovin::commands {

runtime::Async<void> wrap_vund_get_platform_install_status(Invocation call) {
    auto install_params = arg_json(call, "installParams");
    if (!install_params) {
        call.reply.reject(Json(install_params.error()));
        co_return;
    }
    auto app = arg_app(call);
    auto result = co_await controller::vund::vund_get_platform_install_status(std::move(*install_params), std::move(app));
    // This body reports failure as a text, which answer_outcome turns into a rejection.
    call.reply.answer_outcome(std::move(result));
}

runtime::Async<void> wrap_vund_get_game_install_status(Invocation call) {
    auto install_params = arg_json(call, "installParams");
    if (!install_params) {
        call.reply.reject(Json(install_params.error()));
        co_return;
    }
    auto app = arg_app(call);
    // The bridge is looked up before the plugins state, so when both are absent the rejection
    // names `xgqBridgePipe`.
    auto bridge = arg_state<services::bridge::BridgePipe>(call, "xgqBridgePipe");
    if (!bridge) {
        call.reply.reject(Json(bridge.error()));
        co_return;
    }
    auto plugins = arg_state<services::vund::VundPluginsState>(call, "vundPluginsState");
    if (!plugins) {
        call.reply.reject(Json(plugins.error()));
        co_return;
    }
    auto result = co_await controller::vund::vund_get_game_install_status(
        std::move(*install_params), std::move(app), std::move(*bridge), std::move(*plugins));
    call.reply.answer(std::move(result));
}

}  // namespace plovin::commands

/*
 * Serves a whole family of commands with one wrapper: it fetches the parameters, the plugin state
 * and the bridge pipe, rejects at the first that fails, and awaits the shared controller body.
 */
#include "commands/cloud_save_commands.hpp"

#include "controller/cloud_save/cloud_save.hpp"

namespace plovin::commands {

runtime::Async<void> wrap_cloud_save_command(Invocation call) {
    auto params = arg_json(call, "params");
    if (!params) {
        call.reply.reject(Json(params.error()));
        co_return;
    }
    auto app = arg_app(call);
    auto plugins = arg_state<services::cloud_save::CloudSavePluginsState>(call, "cloudSavePluginsState");
    if (!plugins) {
        call.reply.reject(Json(plugins.error()));
        co_return;
    }
    auto bridge = arg_state<services::bridge::BridgePipe>(call, "cloudSaveBridgePipe");
    if (!bridge) {
        call.reply.reject(Json(bridge.error()));
        co_return;
    }
    // The command name goes along because it is what tells the body which of the commands was
    // called.
    auto body = controller::cloud_save::cloud_save_command(call.command, std::move(*params), std::move(app),
                                                           std::move(*plugins), std::move(*bridge));
    auto result = co_await std::move(body);
    call.reply.answer_outcome(std::move(result));
}

}  // namespace plovin::commands

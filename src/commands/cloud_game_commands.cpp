/*
 * Adapts the start, message and stop commands of cloud gaming to their controller bodies. Each
 * wrapper collects its arguments, rejects the call at the first one that fails, and otherwise
 * awaits the body and passes its result to the reply. All three work on the one state record
 * registered during start-up.
 */
#include "commands/cloud_game_commands.hpp"

#include "controller/cloud_game/cloud_game.hpp"

namespace plovin::commands {

namespace {

using State = services::cloud_game::CloudGamePluginsState;
// Must equal the name used by manage_states in startup.cpp; under another name the lookup finds no
// such record and the commands are rejected.
constexpr std::string_view kState = "cloudGamePluginsState";

}  // namespace

runtime::Async<void> wrap_start_cloud_game_by_chrome(Invocation call) {
    auto params = arg_json(call, "params");
    if (!params) {
        call.reply.reject(Json(params.error()));
        co_return;
    }
    auto app = arg_app(call);
    auto state = arg_state<State>(call, kState);
    if (!state) {
        call.reply.reject(Json(state.error()));
        co_return;
    }
    // Both values are moved out of their results, which is valid only after the two checks above.
    auto run = controller::cloud_game::start_cloud_game_by_chrome(std::move(*params), std::move(app), std::move(*state));
    auto result = co_await std::move(run);
    call.reply.answer_outcome(std::move(result));
}

runtime::Async<void> wrap_send_msg_cloud_game(Invocation call) {
    auto params = arg_json(call, "params");
    if (!params) {
        call.reply.reject(Json(params.error()));
        co_return;
    }
    auto app = arg_app(call);
    auto state = arg_state<State>(call, kState);
    if (!state) {
        call.reply.reject(Json(state.error()));
        co_return;
    }
    auto run = controller::cloud_game::send_msg_cloud_game(std::move(*params), std::move(app), std::move(*state));
    auto outcome = co_await std::move(run);
    call.reply.answer(std::move(outcome));
}

runtime::Async<void> wrap_stop_cloud_game(Invocation call) {
    auto app = arg_app(call);
    auto state = arg_state<State>(call, kState);
    // Fails when the command arrives before start-up has registered the state.
    if (!state) {
        call.reply.reject(Json(state.error()));
        co_return;
    }
    auto run = controller::cloud_game::stop_cloud_game(std::move(app), std::move(*state));
    auto outcome = co_await std::move(run);
    call.reply.answer(std::move(outcome));
}

}  // namespace plovin::commands

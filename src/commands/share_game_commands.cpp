/*
 * Feeds the session commands to the share-game controller. Login and stop share one coroutine,
 * which gathers `params` and three managed states and then calls the body it was given; the login
 * environment check takes a shorter path with one state and no page argument. In both paths the
 * inputs are resolved before the body is called, so a call rejected for a missing input has
 * started no session work.
 */
#include "commands/share_game_commands.hpp"

#include "controller/share_game/sessions.hpp"

namespace plovin::commands {

namespace {

using Body = runtime::Async<std::expected<tools::InvokeResult, std::string>> (*)(
    Json, services::app::AppHandle, shell::Managed<services::bridge::BridgeSocket>,
    shell::Managed<services::share_game::ShareGamePluginsState>,
    shell::Managed<services::cloud_save::CloudSavePluginsState>, services::share_game::ShareGameOptions);

// The lookup order decides which text the page sees when several inputs are absent: `params`, then
// the socket, the share-game state and the cloud-save state. With only the two plugin states
// absent, the rejection names `shareGamePluginsState`.
runtime::Async<void> wrap_session_command(Invocation call, Body body) {
    auto params = arg_json(call, "params");
    if (!params) {
        call.reply.reject(Json(params.error()));
        co_return;
    }
    auto app = arg_app(call);
    auto socket = arg_state<services::bridge::BridgeSocket>(call, "shareGameBridgeSocket");
    if (!socket) {
        call.reply.reject(Json(socket.error()));
        co_return;
    }
    auto share_game = arg_state<services::share_game::ShareGamePluginsState>(call, "shareGamePluginsState");
    if (!share_game) {
        call.reply.reject(Json(share_game.error()));
        co_return;
    }
    auto cloud_save = arg_state<services::cloud_save::CloudSavePluginsState>(call, "cloudSavePluginsState");
    if (!cloud_save) {
        call.reply.reject(Json(cloud_save.error()));
        co_return;
    }
    auto run = body(std::move(*params), std::move(app), std::move(*socket), std::move(*share_game),
                    std::move(*cloud_save), {});
    auto result = co_await std::move(run);
    call.reply.answer_outcome(std::move(result));
}

}  // namespace

// Returns the shared coroutine's task without being a coroutine itself; `call` is moved into that
// coroutine's frame.
runtime::Async<void> wrap_share_game_login_game(Invocation call) {
    return wrap_session_command(std::move(call), &controller::share_game::share_game_login_game);
}

runtime::Async<void> wrap_share_game_stop_game(Invocation call) {
    return wrap_session_command(std::move(call), &controller::share_game::share_game_stop_game);
}

runtime::Async<void> wrap_share_game_check_login_game_env(Invocation call) {
    auto app = arg_app(call);
    auto state = arg_state<services::cloud_game::CloudGamePluginsState>(call, "cloudGamePluginsState");
    if (!state) {
        call.reply.reject(Json(state.error()));
        co_return;
    }
    auto run = controller::share_game::share_game_check_login_game_env(std::move(app), std::move(*state));
    auto result = co_await std::move(run);
    call.reply.answer_outcome(std::move(result));
}

}  // namespace plovin::commands

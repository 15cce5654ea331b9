// The one consumer of the bridge server's incoming channel: status
// messages go to run-step tasks, pings get a pong on their connection.
#pragma once

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/bridge/socket/server.hpp"
#include "services/share_game/run_steps.hpp"

namespace plovin::services::share_game {

// Runs until the channel is closed and empty.
runtime::Async<void> share_game_socket_loop(app::AppHandle app, runtime::Receiver<bridge::BridgeIncoming> rx,
                                            RunStepOptions options);

// Queues one empty pong on `reply`; dropped when its connection has ended.
runtime::Async<void> share_game_pong_reply(runtime::Sender<tools::WsMessage> reply);

}  // namespace plovin::services::share_game

// Ending a shared game: the game process with its children, then the
// share-game service and the bridge server's connections.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/bridge/socket_state.hpp"
#include "services/share_game/options.hpp"
#include "services/share_game/plugins_state.hpp"
#include "shell/managed_state.hpp"

#include <string>

namespace plovin::services::share_game {

inline constexpr const char* kNoCloudPopupEvent = "no_need_wait_for_cloud_popup";

// Ends this user's first process named `name` (exact name, ASCII case
// aside; never this program) after its direct children, then waits
// `game_stop_wait`. When none runs, emits `no_need_wait_for_cloud_popup`
// ("") to "main" and returns at once.
runtime::Async<void> stop_game_process(app::AppHandle app, std::string name, ShareGameWaits waits = {});

// Resets the session, ends the bridge server's connections when it has
// any, gives the recorded service `service_wait` to leave before it is
// ended, and clears `exec_started`. Cannot fail.
runtime::Async<void> stop_share_game_service(shell::Managed<ShareGamePluginsState> plugins_state,
                                             shell::Managed<bridge::BridgeSocket> socket, ShareGameWaits waits = {});

}  // namespace plovin::services::share_game

// The wrappers of the share-game session commands.
#pragma once

#include "commands/wrappers.hpp"

namespace plovin::commands {

// `params` (any kind, required), the application handle,
// `shareGameBridgeSocket`, `shareGamePluginsState`, `cloudSavePluginsState`.
runtime::Async<void> wrap_share_game_login_game(Invocation call);
runtime::Async<void> wrap_share_game_stop_game(Invocation call);

// No page argument: the application handle and `cloudGamePluginsState`.
runtime::Async<void> wrap_share_game_check_login_game_env(Invocation call);

}  // namespace plovin::commands

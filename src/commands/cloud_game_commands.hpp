// Wrappers of the cloud-game commands.
#pragma once

#include "commands/wrappers.hpp"

namespace plovin::commands {

// `params`, the application handle and `cloudGamePluginsState`.
runtime::Async<void> wrap_start_cloud_game_by_chrome(Invocation call);
runtime::Async<void> wrap_send_msg_cloud_game(Invocation call);
// The application handle and `cloudGamePluginsState`; no page argument.
runtime::Async<void> wrap_stop_cloud_game(Invocation call);

}  // namespace plovin::commands

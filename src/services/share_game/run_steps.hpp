// The share-game service's status texts turned into what window "main"
// sees (`share_game_notify_game_run_steps`, `share_game_game_status_msg`)
// and, after "login success", the platform login on the cloud-save pipe.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/share_game/options.hpp"

#include <string>

namespace plovin::services::share_game {

inline constexpr const char* kRunStepsEvent = "share_game_notify_game_run_steps";
inline constexpr const char* kStatusMsgEvent = "share_game_game_status_msg";

struct RunStepOptions {
    ShareGameWaits waits;
    std::string cloud_save_bridge_state = "cloudSaveBridgePipe";
};

// One status text: its step event, the watcher of a "connect", the login
// success path, or a message for the user.
runtime::Async<void> share_game_notify_steps(app::AppHandle app, std::string text, RunStepOptions options);

// After a "connect": step 3 success once the service reported its login,
// "fail" when the wait runs out; nothing once the session is stopped.
runtime::Async<void> share_game_connect_steps(app::AppHandle app, RunStepOptions options);

// "platformclosed": nothing. "login success": step 4, then the platform
// login. Any other text: `share_game_game_status_msg` {msg}.
runtime::Async<void> share_game_message_handler(app::AppHandle app, std::string text, RunStepOptions options);

}  // namespace plovin::services::share_game

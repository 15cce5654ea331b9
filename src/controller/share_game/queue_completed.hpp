// Body of the share-game queue-completed command.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/notification/queue_completed.hpp"
#include "tools/invoke_result.hpp"

#include <expected>
#include <string>

namespace plovin::controller::share_game {

using Json = nlohmann::ordered_json;

// Raises the queue-completed toast for `params.gameID`; its buttons send
// notify_share_game_cancel / notify_share_game_start {gameID} to "main".
runtime::Async<std::expected<tools::InvokeResult, std::string>> share_game_queue_completioned(
    Json params, services::app::AppHandle app, services::notification::PictureDownloadOptions options = {});

}  // namespace plovin::controller::share_game

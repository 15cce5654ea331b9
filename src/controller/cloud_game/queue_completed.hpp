// Body of the cloud-game queue-completed command.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/notification/queue_completed.hpp"
#include "tools/invoke_result.hpp"

#include <expected>
#include <string>

namespace plovin::controller::cloud_game {

using Json = nlohmann::ordered_json;

// Raises the queue-completed toast for `params.cloudgameID`; its buttons send
// notify_cloud_game_cancel / notify_cloud_game_start {cloudgameID} to "main".
runtime::Async<std::expected<tools::InvokeResult, std::string>> cloud_game_queue_completioned(
    Json params, services::app::AppHandle app, services::notification::PictureDownloadOptions options = {});

}  // namespace plovin::controller::cloud_game

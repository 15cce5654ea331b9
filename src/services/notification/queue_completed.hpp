// The queue-completed toast that the share-game and cloud-game pages raise:
// the page's texts and buttons, an optional picture fetched once into the
// picture cache, and the user's choice sent back to window "main".
#pragma once

#include "platform/settings.hpp"
#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "tools/invoke_result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace plovin::services::notification {

using Json = nlohmann::ordered_json;

// What differs between the two features.
struct QueueCompletedNames {
    std::string_view id_key;        // page key of the id, carried by both events
    std::string_view failure_text;  // the id missing or not a string
    std::string_view cancel_event;  // the first button
    std::string_view start_event;   // any other activation
    std::string_view log_target;
};

inline constexpr QueueCompletedNames share_game_queue_names{
    "gameID", "gameID 参数错误", "notify_share_game_cancel", "notify_share_game_start",
    "Plovin::controller::share_game"};
inline constexpr QueueCompletedNames cloud_game_queue_names{
    "cloudgameID", "cloudgameID 参数错误", "notify_cloud_game_cancel", "notify_cloud_game_start",
    "Plovin::controller::cloud_game"};

// The picture download: attempts after the first, the pause before each,
// the bound on the wait for a reply head, and the bounds of the whole
// picture step of a call: its time, the lock wait included
// (PLOVIN_TOAST_PICTURE_TIMEOUT, seconds), and the picture's size
// (PLOVIN_TOAST_PICTURE_MAX_BYTES). Past either the toast goes without it.
struct PictureDownloadOptions {
    std::size_t retries = 3;
    std::chrono::milliseconds pause{100};
    std::chrono::milliseconds head_timeout{3000};
    std::chrono::milliseconds total_timeout =
        platform::setting_seconds("PLOVIN_TOAST_PICTURE_TIMEOUT", std::chrono::seconds(15));
    std::uint64_t max_bytes = platform::setting_count("PLOVIN_TOAST_PICTURE_MAX_BYTES", 10u << 20);
};

// Where the picture of `image_url` is kept: <temp>/image/<last path segment>;
// nothing when the address has no usable file name.
std::optional<std::string> toast_picture_path(std::string_view image_url);

// Reads the id and the texts of `params`, fetches the picture unless the
// cache holds it, raises the toast and answers {"status": 1}; fails with
// `names.failure_text` when the id is not a string. A picture that cannot
// be fetched within the bounds leaves the toast without one. Only a complete
// 2xx answer becomes the picture; calls that need the same missing file
// share one fetch, each waiting for it within its own time bound.
runtime::Async<std::expected<tools::InvokeResult, std::string>> queue_completed_notification(
    Json params, app::AppHandle app, QueueCompletedNames names, PictureDownloadOptions options = {});

}  // namespace plovin::services::notification

// Bodies of the cloud-game commands: start the browser on the cloud-game
// page, send it messages, stop it; and the exit routine's stop.
#pragma once

#include "platform/settings.hpp"
#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/cloud_game/plugins_state.hpp"
#include "services/cloud_game/server.hpp"
#include "tools/invoke_result.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace plovin::controller::cloud_game {

using Json = nlohmann::ordered_json;
using State = shell::Managed<services::cloud_game::CloudGamePluginsState>;
using BodyResult = std::expected<tools::InvokeResult, std::string>;

inline constexpr std::string_view server_start_failed_text = "云游戏服务启动失败";

struct CloudGameOptions {
    // How long the first start waits for the page's first message
    // (PLOVIN_CLOUD_GAME_FIRST_MESSAGE_TIMEOUT, seconds).
    std::chrono::milliseconds first_message_timeout =
        platform::setting_seconds("PLOVIN_CLOUD_GAME_FIRST_MESSAGE_TIMEOUT", std::chrono::seconds(30));
    // How long a message waits for room in the client's queue.
    std::chrono::milliseconds send_timeout{5000};
    services::cloud_game::CloudGameServerOptions server;
    // The browser lookup; empty: the machine's (PLOVIN_BROWSER first).
    std::function<std::optional<std::string>()> find_browser;
};

// {status 1} once the browser runs (the first start also waits for the
// page's first message); {status 0} when no browser is found or it cannot
// start, and when the first start's browser ends, or sends nothing within
// `first_message_timeout` (it is ended then); "cloudUrl不能为空",
// "cloudUrl 参数错误" or "云游戏服务启动失败" otherwise.
runtime::Async<BodyResult> start_cloud_game_by_chrome(Json params, services::app::AppHandle app, State state,
                                                      CloudGameOptions options = {});

// Sends `params` as compact JSON text to the client that connected last.
runtime::Async<tools::InvokeResult> send_msg_cloud_game(Json params, services::app::AppHandle app, State state,
                                                        CloudGameOptions options = {});

// Ends the browser of the latest start, if held, and forgets it.
runtime::Async<tools::InvokeResult> stop_cloud_game(services::app::AppHandle app, State state);

// For the exit routine: ends the held browser without changing the record.
runtime::Async<void> cloud_game_exit_stop(State state);

}  // namespace plovin::controller::cloud_game

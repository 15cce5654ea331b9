// The bodies of the share-game session commands: login, stop and the
// environment check.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/bridge/socket_state.hpp"
#include "services/cloud_game/plugins_state.hpp"
#include "services/cloud_save/plugins_state.hpp"
#include "services/share_game/options.hpp"
#include "services/share_game/plugins_state.hpp"
#include "shell/managed_state.hpp"
#include "tools/invoke_result.hpp"

#include <expected>
#include <string>

namespace plovin::controller::share_game {

using Json = nlohmann::ordered_json;
using services::share_game::ShareGameOptions;

inline constexpr const char* kOrderNoInvalid = "orderNo 参数错误";
inline constexpr const char* kGameIdInvalid = "gameID 参数错误";
inline constexpr const char* kPlatformInvalid = "platform 参数错误";
inline constexpr const char* kSocketStartFailed = "socket拉起失败";
inline constexpr const char* kServiceStartFailed = "GameService 启动失败";

// `orderNo` (text), `gameID` and `platform` (integers in the signed 64-bit
// range) are checked first: a bad call changes nothing. Then the earlier
// session is stopped, the cloud-save and share-game plugins are prepared,
// and the service is awaited and sent the login. {true, "成功", {"status": 1}},
// or the failure text of a step.
runtime::Async<std::expected<tools::InvokeResult, std::string>> share_game_login_game(
    Json params, services::app::AppHandle app, shell::Managed<services::bridge::BridgeSocket> socket,
    shell::Managed<services::share_game::ShareGamePluginsState> share_game_state,
    shell::Managed<services::cloud_save::CloudSavePluginsState> cloud_save_state, ShareGameOptions options = {});

// Prepares both plugins, ends the game named by `processName` when
// `waitCloudSave` is the integer 1, then stops the service.
runtime::Async<std::expected<tools::InvokeResult, std::string>> share_game_stop_game(
    Json params, services::app::AppHandle app, shell::Managed<services::bridge::BridgeSocket> socket,
    shell::Managed<services::share_game::ShareGamePluginsState> share_game_state,
    shell::Managed<services::cloud_save::CloudSavePluginsState> cloud_save_state, ShareGameOptions options = {});

// Always {true, "成功", {"status": 1}}.
runtime::Async<std::expected<tools::InvokeResult, std::string>> share_game_check_login_game_env(
    services::app::AppHandle app, shell::Managed<services::cloud_game::CloudGamePluginsState> cloud_game_state);

}  // namespace plovin::controller::share_game

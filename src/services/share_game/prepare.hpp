// Making a share-game session possible: the local bridge server runs, the
// share-game service is installed in its current version, configured and
// started with the server's port.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/bridge/socket_state.hpp"
#include "services/share_game/options.hpp"
#include "services/share_game/plugins_state.hpp"
#include "shell/managed_state.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace plovin::services::share_game {

inline constexpr const char* kPluginRecordKey = "plovin_share_game_plugins_detail";
inline constexpr const char* kCoreInfoFailed = "获取core_info失败";
inline constexpr const char* kKillFailed = "core正在运行, 关闭失败";
inline constexpr const char* kUnzipFailed = "zip 解压失败";

// plugins/app/extends/cert/identity.pfx.
std::string share_game_identity_path();

// `"<exec>"  <port>`.
std::string share_game_command_line(const std::string& exec_path, std::uint16_t port);

// Starts the bridge server unless it runs (and then its receive loop), then
// checks the plugin when more than 600 s have passed since the service was
// last started: the record, [app] share_game_plugins_use_local of config.ini
// ("1": the installed files as they are), the package's digest, a verified
// download, the end of this install's running service, the unpacking. Then
// writes ver.ini and config.ini and starts the service unless it was started
// and not ended since. A server or service that fails to start is logged and
// left for the caller to find. A failed record or download after an earlier
// start goes on with the installed service when its executable exists.
// Failures: "获取core_info失败", "下载失败", "core正在运行, 关闭失败",
// "zip 解压失败" and the path texts of the state.
runtime::Async<std::expected<void, std::string>> share_game_plugin_prepare(
    app::AppHandle app, shell::Managed<bridge::BridgeSocket> socket, shell::Managed<ShareGamePluginsState> plugins_state,
    ShareGameOptions options = {});

}  // namespace plovin::services::share_game

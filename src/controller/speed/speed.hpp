// Bodies of the four accelerator commands.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/speed/plugins_state.hpp"
#include "services/speed/polling_speed_status.hpp"
#include "services/speed/prepare.hpp"
#include "services/speed/start_speed.hpp"
#include "shell/managed_state.hpp"
#include "tools/invoke_result.hpp"
#include "tools/process.hpp"

#include <expected>
#include <functional>
#include <string>

namespace plovin::controller::speed {

using Json = nlohmann::ordered_json;

inline constexpr const char* speed_restart_requested = "电脑重启";
inline constexpr const char* speed_restart_failed = "电脑重启失败";
inline constexpr const char* speed_token_invalid = "token无效";
inline constexpr const char* speed_restart_title = "通知";
inline constexpr const char* speed_restart_text =
    "检测到游戏加速组件更新，需重启计算机以完成更新，\n 立即重启请选择「是」，不进行重启可能造成加速失败";

// What the bodies run on; the defaults are the real ones.
struct SpeedCommandOptions {
    services::speed::SpeedPrepareOptions prepare;
    tools::Win7Probe win7_probe = tools::default_win7_probe();
    std::function<bool()> reboot = [] { return tools::reboot_system(); };
    services::speed::StopWaitOptions stop_wait;
    services::speed::PollOptions poll;
};

// {"gameId"} → AreaListReply.
runtime::Async<std::expected<tools::InvokeResult, std::string>> speed_get_all_area_list(
    Json params, services::app::AppHandle app, shell::Managed<services::speed::SpeedPluginsState> state,
    SpeedCommandOptions options = {});

// {"gameID", "areaID"} → NodeListReply.
runtime::Async<std::expected<tools::InvokeResult, std::string>> speed_get_all_node_list(
    Json params, services::app::AppHandle app, shell::Managed<services::speed::SpeedPluginsState> state,
    SpeedCommandOptions options = {});

// {"token", "gameID", "areaID", "nodeID"} → StartSpeedReply. Asks for the
// pending restart first (64-bit Windows 7 with the restart flag "1"); stops
// what runs and waits for it; a start answered with code 0 sets `running`
// and starts the status poller, every other outcome after the stop clears it.
runtime::Async<std::expected<tools::InvokeResult, std::string>> speed_start(
    Json params, services::app::AppHandle app, shell::Managed<services::speed::SpeedPluginsState> state,
    SpeedCommandOptions options = {});

// Stops the acceleration and the pollers.
runtime::Async<std::expected<tools::InvokeResult, std::string>> speed_stop(
    services::app::AppHandle app, shell::Managed<services::speed::SpeedPluginsState> state,
    SpeedCommandOptions options = {});

// The restart question's part of speed_start: nothing when the start goes
// on, else its failure text.
runtime::Async<std::optional<std::string>> speed_restart_check(const services::app::AppHandle& app,
                                                               const SpeedCommandOptions& options);

}  // namespace plovin::controller::speed

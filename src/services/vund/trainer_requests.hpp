// The trainer requests: one request to the core per page command, the
// members told apart by a row of the table below.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/bridge/pipe.hpp"
#include "services/vund/plugins_state.hpp"
#include "services/vund/trainer_options.hpp"
#include "shell/managed_state.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace plovin::services::vund {

using Json = bridge::Json;

// What a request holds while it waits for the core's reply.
enum class HeldWhileWaiting {
    nothing,           // the bridge only while the request goes out
    bridge,            // the bridge until the reply or the time-out
    state_and_bridge,  // the plugin state, then the bridge, until then
};

struct TrainerRequest {
    std::string_view command;
    std::string_view method;
    bool sends_params;       // false: params null
    bool checks_core;        // the core check runs first
    bool needs_running;      // refused with "失败" unless the trainer runs (checked under the held state)
    HeldWhileWaiting held;
    bool answers_reply;      // false: the reply is discarded and the data is null
    std::string_view start_line;  // printed to the standard output first; empty: none
};

inline constexpr TrainerRequest check_anticheat_request{
    "vund_check_anticheat", "checkAnticheat", true, true, false, HeldWhileWaiting::nothing, true,
    "vund_check_anticheat 开始"};
inline constexpr TrainerRequest get_game_process_info_request{
    "vund_get_game_process_info", "getGameProcessInfo", true, true, false, HeldWhileWaiting::bridge, true, ""};
inline constexpr TrainerRequest get_process_list_request{
    "vund_get_process_list", "getProcessList", false, true, false, HeldWhileWaiting::nothing, true,
    "vund_get_process_list 开始"};
inline constexpr TrainerRequest send_command_request{
    "vund_send_command", "sendCommand", true, false, true, HeldWhileWaiting::state_and_bridge, false, ""};

// Runs one member: the answer's data, the core check's failure text, or
// "失败" for a refused or unanswered request (whatever the wait's own text).
// The reply's content is not examined.
runtime::Async<std::expected<Json, std::string>> trainer_request(const TrainerRequest& member, Json params,
                                                                 app::AppHandle app_handle,
                                                                 shell::Managed<bridge::BridgePipe> xgq_bridge_pipe,
                                                                 shell::Managed<VundPluginsState> vund_plugins_state,
                                                                 TrainerOptions options = {});

}  // namespace plovin::services::vund

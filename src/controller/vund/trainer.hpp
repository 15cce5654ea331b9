// Bodies of the trainer commands: start and stop, the four requests to the
// core and the running-process check.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/bridge/pipe.hpp"
#include "services/vund/plugins_state.hpp"
#include "services/vund/trainer_options.hpp"
#include "shell/managed_state.hpp"
#include "tools/invoke_result.hpp"

#include <expected>
#include <string>

namespace plovin::controller::vund {

using Json = nlohmann::ordered_json;
using Bridge = shell::Managed<services::bridge::BridgePipe>;
using PluginsState = shell::Managed<services::vund::VundPluginsState>;
using Outcome = runtime::Async<std::expected<tools::InvokeResult, std::string>>;
using services::vund::TrainerOptions;

// data: the params of the core's "startVund" reply; the core check's text,
// or "失败".
Outcome vund_start(Json params, services::app::AppHandle app, Bridge bridge, PluginsState state,
                   TrainerOptions options = {});
// data null; "失败" when a core that is there does not answer "stopVund".
Outcome vund_stop(services::app::AppHandle app, Bridge bridge, PluginsState state, TrainerOptions options = {});

Outcome vund_check_anticheat(Json params, services::app::AppHandle app, Bridge bridge, PluginsState state,
                             TrainerOptions options = {});
Outcome vund_get_game_process_info(Json params, services::app::AppHandle app, Bridge bridge, PluginsState state,
                                   TrainerOptions options = {});
Outcome vund_get_process_list(services::app::AppHandle app, Bridge bridge, PluginsState state,
                              TrainerOptions options = {});
Outcome vund_send_command(Json params, services::app::AppHandle app, Bridge bridge, PluginsState state,
                          TrainerOptions options = {});

// data: the names of params' processList that run; the core check's text.
Outcome vund_check_process_list(Json params, services::app::AppHandle app, Bridge bridge, PluginsState state,
                                TrainerOptions options = {});

}  // namespace plovin::controller::vund

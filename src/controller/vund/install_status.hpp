// Bodies of the two install-status commands.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/bridge/pipe.hpp"
#include "services/vund/plugins_state.hpp"
#include "shell/managed_state.hpp"
#include "tools/invoke_result.hpp"

#include <expected>
#include <string>

namespace plovin::controller::vund {

using Json = nlohmann::ordered_json;

// {"installParams": [{id, path}, ...]} of the registry values the page's
// descriptors name; "获取失败" when `install_params` is no array.
runtime::Async<std::expected<tools::InvokeResult, std::string>> vund_get_platform_install_status(
    Json install_params, services::app::AppHandle app);

// The ids of the page's games installed through Steam or Epic; never fails.
runtime::Async<tools::InvokeResult> vund_get_game_install_status(
    Json install_params, services::app::AppHandle app, shell::Managed<services::bridge::BridgePipe> bridge,
    shell::Managed<services::vund::VundPluginsState> plugins);

}  // namespace plovin::controller::vund

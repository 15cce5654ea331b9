// The body of the thirteen cloud-save commands: prepare the plugin, write
// the page's `params` to its request pipe, answer at once.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/bridge/pipe.hpp"
#include "services/cloud_save/plugins_state.hpp"
#include "services/cloud_save/prepare.hpp"
#include "shell/managed_state.hpp"
#include "tools/invoke_result.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace plovin::controller::cloud_save {

using Json = nlohmann::ordered_json;

inline constexpr const char* send_failed = "发送失败";

struct CloudSaveCommandOptions {
    services::cloud_save::PrepareOptions prepare;
    // For the pipe lock and the whole write to the request pipe.
    std::chrono::milliseconds send_limit = services::bridge::pipe_write_limit();
};

// {true, "成功", {"status": 1}} once `params` is written whole to the
// plugin's request pipe. Fails with the preparation's text (nothing is
// written), or with "发送失败" when the write fails or when the pipe lock and
// the write outlast their limit.
runtime::Async<std::expected<tools::InvokeResult, std::string>> cloud_save_command(
    std::string_view command, Json params, services::app::AppHandle app,
    shell::Managed<services::cloud_save::CloudSavePluginsState> plugins_state,
    shell::Managed<services::bridge::BridgePipe> bridge_pipe, CloudSaveCommandOptions options = {});

}  // namespace plovin::controller::cloud_save

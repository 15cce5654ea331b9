// Starting the trainer core and waiting for its start message.
#pragma once

#include "runtime/runtime.hpp"
#include "services/bridge/pipe.hpp"
#include "shell/managed_state.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace plovin::services::vund {

// The token the core expects after "-MAC:", unless PLOVIN_CORE_TOKEN says otherwise.
inline constexpr std::string_view default_core_token = "PLOVCORE";

// Reply id of the core's start-up message.
inline constexpr std::uint32_t core_start_message_id = 0;

// PLOVIN_CORE_TOKEN, or the default when unset or empty. Never logged.
std::string core_token();

// "-pid:<pid> -MAC:<token>": the core's one argument.
std::string core_start_argument(std::uint32_t pid, std::string_view token);

// Starts `exec_path` with "-pid:<our pid> -MAC:<token>" and completes on
// the first message with id 0 on the bridge's reply pipe, whatever its
// params. The waiter is in place before the core starts, so an early
// message is seen. Fails at once with "core 启动失败" when the program cannot
// be started; otherwise it waits until its caller's limit ends it.
runtime::Async<std::expected<void, std::string>> core_bridge_task(std::string exec_path,
                                                                  shell::Managed<bridge::BridgePipe> xgq_bridge_pipe);

}  // namespace plovin::services::vund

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

// Key of the core bridge's listener that watches for the start message.
inline constexpr std::uint32_t core_start_listener_key = 0;

// PLOVIN_CORE_TOKEN, or the default when unset or empty. Never logged.
std::string core_token();

// "-pid:<pid> -MAC:<token>": the core's one argument.
std::string core_start_argument(std::uint32_t pid, std::string_view token);

// True for the start message of the core with process id `core_pid`: a
// message with id 0 whose params (an object, or JSON text of one) carry
// that `pid`.
bool is_core_start_message(const bridge::Json& message, std::uint32_t core_pid);

// Starts `exec_path` with "-pid:<our pid> -MAC:<token>" and completes once
// that process has sent its start message on the bridge's reply pipe. The
// watch is in place before the core starts, so an early message is seen;
// start messages of other cores are passed over. Fails at once with
// "core 启动失败" when the program cannot be started; otherwise it waits
// until its caller's limit ends it.
runtime::Async<std::expected<void, std::string>> core_bridge_task(std::string exec_path,
                                                                  shell::Managed<bridge::BridgePipe> xgq_bridge_pipe);

}  // namespace plovin::services::vund

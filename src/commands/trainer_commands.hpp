// Wrappers of the trainer commands: `params` where the command takes it,
// the application handle, then `xgqBridgePipe` and `vundPluginsState`.
#pragma once

#include "commands/wrappers.hpp"

namespace plovin::commands {

runtime::Async<void> wrap_vund_start(Invocation call);
runtime::Async<void> wrap_vund_stop(Invocation call);
runtime::Async<void> wrap_vund_check_anticheat(Invocation call);
runtime::Async<void> wrap_vund_get_game_process_info(Invocation call);
runtime::Async<void> wrap_vund_get_process_list(Invocation call);
runtime::Async<void> wrap_vund_send_command(Invocation call);
runtime::Async<void> wrap_vund_check_process_list(Invocation call);

}  // namespace plovin::commands

// Stopping the running trainer: the "stopVund" exchange with the core.
#pragma once

#include "runtime/runtime.hpp"
#include "services/bridge/pipe.hpp"
#include "services/vund/plugins_state.hpp"
#include "services/vund/trainer_options.hpp"
#include "shell/managed_state.hpp"

namespace plovin::services::vund {

enum class StopOutcome {
    stopped,      // the core answered "stopVund"
    core_gone,    // no core is there to answer; the trainer counts as off
    not_stopped,  // the core is there but gave no answer in time; nothing changed
};

// Sends "stopVund" and waits up to 15 s. On the answer, and also when the
// core turns out to be gone (checked before sending and after a failed
// wait), the key listeners are stopped and `vund_running` cleared; a gone
// core is no longer counted as launched, so the next check starts it again.
// Callers hold the state's switch lock.
runtime::Async<StopOutcome> stop_vund(shell::Managed<bridge::BridgePipe> xgq_bridge_pipe,
                                      shell::Managed<VundPluginsState> vund_plugins_state,
                                      TrainerOptions options = {});

// The state's switch lock, held for as long as the value lives.
using TrainerSwitch = runtime::SwitchHold;
runtime::Async<TrainerSwitch> lock_trainer_switch(shell::Managed<VundPluginsState> vund_plugins_state);

}  // namespace plovin::services::vund

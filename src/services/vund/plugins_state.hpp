// The trainer core's plugin state (managed state "vundPluginsState").
#pragma once

#include "runtime/async_mutex.hpp"
#include "shell/managed_state.hpp"

#include <memory>
#include <string>
#include <variant>

#include <cstdint>
#include <functional>
#include <optional>

namespace plovin::services::vund {

struct VundPluginsState {
    std::string plugin_key = "xgq_core";
    std::optional<std::string> exec_path = "xgq\\PlovinCore.exe";
    std::optional<std::string> zip_path = "xgq\\xgq_core.zip";
    std::int64_t last_check_time = 0;  // Unix seconds; 0 = no successful check yet
    bool core_launched = false;
    bool vund_running = false;
    std::optional<std::function<void()>> listener_stop;  // stops the running trainer's key listeners
    // Held for a whole trainer start or stop, so that they follow one
    // another; taken before, never while holding, this state's own lock.
    runtime::SwitchLock switch_lock = runtime::make_switch_lock();
};

inline shell::Managed<VundPluginsState> vund_plugins_state_init() { return shell::make_managed<VundPluginsState>(); }

}  // namespace plovin::services::vund

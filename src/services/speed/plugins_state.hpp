// The accelerator library's plugin state (managed state "speedPluginsState").
#pragma once

#include "runtime/async_mutex.hpp"
#include "shell/managed_state.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace plovin::services::speed {

// The loaded accelerator library; defined by the library binding
// (services/speed/sdk.hpp).
struct SpeedSdk;

struct SpeedPluginsState {
    std::string plugin_key = "speed_core";
    std::optional<std::string> exec_path = "speed\\SpeedCore.dll";
    std::optional<std::string> zip_path = "speed\\speed_core.zip";
    std::shared_ptr<SpeedSdk> sdk;  // empty, or the loaded library
    std::int64_t last_check_time = 0;
    bool loaded = false;
    bool running = false;             // an acceleration runs (a start answered code 0)
    std::uint64_t poll_generation = 0;  // the status poller that may run: the latest start's
    // Held for a whole acceleration start or stop, so that they follow one
    // another; taken before, never while holding, this state's own lock.
    runtime::SwitchLock switch_lock = runtime::make_switch_lock();
};

inline shell::Managed<SpeedPluginsState> speed_plugins_state_init() {
    return shell::make_managed<SpeedPluginsState>();
}

}  // namespace plovin::services::speed

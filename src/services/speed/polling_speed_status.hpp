// The status poller of a running acceleration: asks the library about once
// per interval and sends each usable status to window "main" as
// "speed_running_status".
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/speed/plugins_state.hpp"
#include "services/speed/sdk.hpp"
#include "shell/managed_state.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace plovin::services::speed {

inline constexpr const char* speed_running_status_event = "speed_running_status";

struct PollOptions {
    std::chrono::milliseconds interval{1000};
};

// The event payload for a status object (the parsed `data` of a
// "GetSpeedStatus" answer) and the poller's game id.
Json speed_running_status(const Json& status, std::uint64_t game_id);

// Emits at most one event for `answer`; the poller always goes on.
void handle_speed_status(const app::AppHandle& app, const Json& answer, std::uint64_t game_id);

// Runs while `running` is set, the poller's generation is the state's and a
// library is loaded.
runtime::Async<void> polling_speed_status(app::AppHandle app, shell::Managed<SpeedPluginsState> state,
                                          std::uint64_t game_id, std::uint64_t generation, PollOptions options = {});

}  // namespace plovin::services::speed

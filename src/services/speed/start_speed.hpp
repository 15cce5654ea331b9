// Starting and stopping an acceleration through the library, and waiting
// for a stop to take effect.
#pragma once

#include "runtime/runtime.hpp"
#include "services/speed/plugins_state.hpp"
#include "services/speed/sdk.hpp"
#include "shell/managed_state.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace plovin::services::speed {

inline constexpr const char* speed_plugins_init_failed = "speed_plugins 初始化失败";
inline constexpr const char* speed_get_failed = "获取失败";
inline constexpr const char* speed_node_id_invalid = "nodeID无效";

// 1 "UdpNormal", 2 "UdpDirect", anything else "UdpWrap".
std::string_view speed_mode_name(int mode);

// `tipId` and `dipId` from a node id "<tip>_<dip>[_...]"; nothing when it
// has fewer than two parts. A part that is no decimal number gives 0.
std::optional<std::pair<std::uint64_t, std::uint64_t>> split_node_id(std::string_view node_id);

struct StatusJudgement {
    bool failed = true;
    bool stopped = true;
};
// Only code 0 with a `data` text whose `isStop` is false counts as running.
StatusJudgement speed_status_is_stopped(const Json& answer);

// {"code", "success", "msg"} texts for a "StartSpeed" answer.
Json start_speed_reply(const SpeedSdkSlot& sdk, const Json& answer);

// Sends the transport mode ("UdpWrap"); the answer is not read.
void start_speed_select_mode(const SpeedSdkSlot& sdk);

// Sends "StopSpeed"; fails with "speed_plugins 初始化失败" without a library.
runtime::Async<std::expected<void, std::string>> stop_speed(shell::Managed<SpeedPluginsState> state);

struct StopWaitOptions {
    int passes = 21;  // questions at most
    std::chrono::milliseconds pause{50};
};
// Asks "GetSpeedStatus" until it counts as stopped, at most `passes` times.
runtime::Async<void> wait_speed_stopped(shell::Managed<SpeedPluginsState> state, StopWaitOptions options = {});

struct StartSpeedOutcome {
    Json reply;                   // StartSpeedReply
    bool started = false;         // the library answered code 0
    std::uint64_t generation = 0;  // when started: the poller's generation
};
// Selects the mode and sends "StartSpeed". Fails with "speed_plugins
// 初始化失败", "nodeID无效" (before "StartSpeed") or "获取失败". In the same
// hold of the state's lock as the call, an answer sets `running` (code 0,
// with a new poll generation) or clears it, so no preparation finds the
// library idle while an acceleration runs.
runtime::Async<std::expected<StartSpeedOutcome, std::string>> start_speed(shell::Managed<SpeedPluginsState> state,
                                                                          std::uint64_t game_id, std::uint64_t area_id,
                                                                          std::string node_id, std::string token);

}  // namespace plovin::services::speed

/*
 * Carries out one row of the request table, whose flags decide whether the core is checked,
 * whether the trainer must be running, which locks outlast the send and what is returned. Control
 * runs from the check through the locks, the send and the wait to the mapping of the reply,
 * leaving early on a failed check or a trainer that is off. The plugin state is taken before the
 * bridge.
 */
#include "services/vund/trainer_requests.hpp"
#include "tools/path.hpp"

#include "runtime/log.hpp"
#include "services/bridge/core_request.hpp"

#include <optional>

namespace plovin::services::vund {

namespace {

constexpr std::string_view target = "Plovin::services::vund::trainer_requests";

}  // namespace

runtime::Async<std::expected<Json, std::string>> trainer_request(const TrainerRequest& member, Json params,
                                                                 app::AppHandle app_handle,
                                                                 shell::Managed<bridge::BridgePipe> xgq_bridge_pipe,
                                                                 shell::Managed<VundPluginsState> vund_plugins_state,
                                                                 TrainerOptions options) {
    using Result = std::expected<Json, std::string>;
    const TrainerRequest row = member;  // the caller's reference is not kept across suspensions
    if (!row.start_line.empty()) tools::print_tool_line(row.start_line, "");
    if (row.checks_core) {
        auto check = check_or_launch_core(app_handle, xgq_bridge_pipe, vund_plugins_state, options.core_check);
        auto checked = co_await std::move(check);
        if (!checked) co_return std::unexpected(checked.error());
    }

    // Optional, so that the guard can outlive the block below. For "sendCommand" the running check
    // and the exchange share one guard, so trainer_off cannot clear `vund_running` between them.
    std::optional<runtime::AsyncMutex<VundPluginsState>::Guard> state;
    if (row.held == HeldWhileWaiting::state_and_bridge || row.needs_running) {
        auto lock = vund_plugins_state->lock();
        auto locked = co_await std::move(lock);
        state.emplace(std::move(locked));
        if (row.needs_running && !(*state)->vund_running) co_return std::unexpected(std::string(trainer_failed));
        if (row.held != HeldWhileWaiting::state_and_bridge) state.reset();
    }

    const std::string method(row.method);
    Json sent = row.sends_params ? std::move(params) : Json(nullptr);
    auto lock = xgq_bridge_pipe->lock();
    auto bridge = co_await std::move(lock);
    auto send = bridge::core_send_command(*bridge, method, std::move(sent),
                                          bridge::core_request_timeout(method, options.limits));
    auto pending = co_await std::move(send);
    // "checkAnticheat" and "getProcessList" let other requests go out during their wait;
    // "getGameProcessInfo" keeps the bridge, so others queue behind it.
    if (row.held == HeldWhileWaiting::nothing) bridge.unlock();
    auto wait = bridge::await_core_reply(std::move(pending));
    auto reply = co_await std::move(wait);
    bridge.unlock();
    state.reset();

    if (!reply) {
        // The wait's own error survives only in this log entry.
        LOG_INFO_F(target, (log::Fields{{"method", method}, {"error", reply.error()}}), "请求失败");
        co_return std::unexpected(std::string(trainer_failed));
    }
    // For "sendCommand" a null answer tells the caller that the core replied, not what it said.
    if (!row.answers_reply) co_return Result(Json(nullptr));
    co_return Result(std::move(*reply));
}

}  // namespace plovin::services::vund

/*
 * Adapts the trainer services to the command layer: a body moves its arguments into a service
 * coroutine, awaits it, and turns the value into a "成功" result or passes the error text on
 * unchanged. The four requests to the core share one helper and differ in the descriptor they hand
 * it. Stopping takes the trainer switch lock here, before the service runs. The process check
 * waits for the core check first and scans only when that succeeds.
 */
#include "controller/vund/trainer.hpp"

#include "services/vund/check_process_list.hpp"
#include "services/vund/start_vund.hpp"
#include "services/vund/stop_vund.hpp"
#include "services/vund/trainer_requests.hpp"

namespace plovin::controller::vund {

namespace {

namespace sv = services::vund;

// The shared tail of start and the four requests: the value becomes `data`, and an error moves
// through with its text untouched.
std::expected<tools::InvokeResult, std::string> answered(std::expected<Json, std::string> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return tools::InvokeResult{true, "成功", std::move(*outcome)};
}

// `member` is a reference and the coroutine frame keeps only that reference, so the descriptor
// must outlive the whole request. The callers below pass namespace-scope objects, which do.
Outcome request(const sv::TrainerRequest& member, Json params, services::app::AppHandle app, Bridge bridge,
                PluginsState state, TrainerOptions options) {
    auto run = sv::trainer_request(member, std::move(params), std::move(app), std::move(bridge), std::move(state),
                                   std::move(options));
    auto outcome = co_await std::move(run);
    co_return answered(std::move(outcome));
}

}  // namespace

Outcome vund_start(Json params, services::app::AppHandle app, Bridge bridge, PluginsState state,
                   TrainerOptions options) {
    auto run = sv::start_vund(std::move(params), std::move(app), std::move(bridge), std::move(state), std::move(options));
    auto outcome = co_await std::move(run);
    co_return answered(std::move(outcome));
}

Outcome vund_stop(services::app::AppHandle, Bridge bridge, PluginsState state, TrainerOptions options) {
    // Takes the lock from `state` before `state` is moved into stop_vund; the two calls cannot
    // trade places.
    auto locking = sv::lock_trainer_switch(state);
    // Kept as a named local so that it lives until the coroutine ends, across the await of
    // stop_vund. A discarded result would be destroyed at the end of this statement.
    auto switch_held = co_await std::move(locking);
    auto stop = sv::stop_vund(std::move(bridge), std::move(state), std::move(options));
    const sv::StopOutcome stopped = co_await std::move(stop);
    // Only not_stopped is a failure; every other outcome counts as success, with null data.
    if (stopped == sv::StopOutcome::not_stopped) co_return std::unexpected(std::string(sv::trainer_failed));
    co_return tools::InvokeResult{true, "成功", nullptr};
}

Outcome vund_check_anticheat(Json params, services::app::AppHandle app, Bridge bridge, PluginsState state,
                             TrainerOptions options) {
    // Hands back the helper's coroutine directly, so this function needs no frame of its own; the
    // arguments are moved on for that reason.
    return request(sv::check_anticheat_request, std::move(params), std::move(app), std::move(bridge), std::move(state),
                   std::move(options));
}

Outcome vund_get_game_process_info(Json params, services::app::AppHandle app, Bridge bridge, PluginsState state,
                                   TrainerOptions options) {
    return request(sv::get_game_process_info_request, std::move(params), std::move(app), std::move(bridge),
                   std::move(state), std::move(options));
}

Outcome vund_get_process_list(services::app::AppHandle app, Bridge bridge, PluginsState state, TrainerOptions options) {
    // The command has no parameters, so the core request gets JSON null in their place.
    return request(sv::get_process_list_request, nullptr, std::move(app), std::move(bridge), std::move(state),
                   std::move(options));
}

Outcome vund_send_command(Json params, services::app::AppHandle app, Bridge bridge, PluginsState state,
                          TrainerOptions options) {
    return request(sv::send_command_request, std::move(params), std::move(app), std::move(bridge), std::move(state),
                   std::move(options));
}

Outcome vund_check_process_list(Json params, services::app::AppHandle app, Bridge bridge, PluginsState state,
                                TrainerOptions options) {
    // `core_check` is the one part of the options this command uses.
    auto check = sv::check_or_launch_core(std::move(app), std::move(bridge), std::move(state), options.core_check);
    auto checked = co_await std::move(check);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // Guards `at`, which throws on a missing key: {"processList": ["a.exe"]} gives ["a.exe"],
    // while {} or a non-object gives null. The scan's lambda then takes its own copy, so the pool
    // thread shares no JSON with this coroutine.
    const Json list = params.is_object() && params.contains("processList") ? params.at("processList") : Json(nullptr);
    // A process scan per name: on the blocking pool.
    auto scan = runtime::spawn_blocking([list] { return sv::check_process_list(list); });
    auto found = co_await std::move(scan);
    co_return tools::InvokeResult{true, "成功", std::move(found)};
}

}  // namespace plovin::controller::vund

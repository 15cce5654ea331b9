/*
 * Drives an acceleration through the library's JSON services: start_speed selects the mode and
 * sends the start request, stop_speed asks for a stop, and wait_speed_stopped polls until the
 * status no longer counts as running. Each takes the state's lock, reads the slot under it and
 * runs the library call on the blocking pool. The small helpers turn node ids into request fields
 * and answers into judgements or reply texts. A successful start also issues the generation that
 * ties a status poller to this acceleration.
 */
#include "services/speed/start_speed.hpp"
#include "tools/path.hpp"

#include "services/speed/lists.hpp"
#include "json/json.hpp"


namespace plovin::services::speed {

std::string_view speed_mode_name(int mode) {
    switch (mode) {
        case 1: return "UdpNormal";
        case 2: return "UdpDirect";
        default: return "UdpWrap";
    }
}

// "12_34_56" gives 12 and 34, and "12_34" gives the same pair, because a missing second separator
// leaves the whole rest as the second part. "12" has no separator and gives nothing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> split_node_id(std::string_view node_id) {
    const auto first = node_id.find('_');
    if (first == std::string_view::npos) return std::nullopt;
    const std::string_view tip = node_id.substr(0, first);
    std::string_view rest = node_id.substr(first + 1);
    const std::string_view dip = rest.substr(0, rest.find('_'));
    return std::pair{parse_speed_id_text(tip), parse_speed_id_text(dip)};
}

// Both flags start as true, so each early return reads as stopped. The `data` field is itself JSON
// text and is parsed a second time: code 0 with {"isStop":false} inside gives stopped = false,
// while a missing or non-boolean isStop leaves it true.
StatusJudgement speed_status_is_stopped(const Json& answer) {
    StatusJudgement out;
    out.failed = answer_code(answer) != 0;
    if (!answer.is_object()) return out;
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_string() || data->get_ref<const std::string&>().empty()) return out;
    auto parsed = json::parse_json(data->get_ref<const std::string&>(), "accelerator library");
    if (!parsed || out.failed || parsed->is_null()) return out;
    tools::print_tool_line("data_json: ", parsed->dump());
    if (parsed->is_object()) {
        auto is_stop = parsed->find("isStop");
        if (is_stop != parsed->end() && is_stop->is_boolean() && !is_stop->get<bool>()) out.stopped = false;
    }
    return out;
}

Json start_speed_reply(const SpeedSdkSlot& sdk, const Json& answer) {
    const std::uint64_t code = answer_code(answer);
    if (code == 0) return Json{{"code", "1000"}, {"success", "1"}, {"msg", "加速成功"}};
    return Json{{"code", "1001"}, {"success", "0"}, {"msg", speed_sdk_error_msg(sdk, answer_code_i32(code))}};
}

void start_speed_select_mode(const SpeedSdkSlot& sdk) {
    (void)speed_call_service(sdk, "GetAllGameNodeList", Json{{"mode", speed_mode_name(3)}});
}

runtime::Async<std::expected<void, std::string>> stop_speed(shell::Managed<SpeedPluginsState> state) {
    auto guard = co_await state->lock();
    if (!guard->sdk) co_return std::unexpected(std::string(speed_plugins_init_failed));
    // The slot is captured by reference, which is sound because the guard is held until the job
    // has been awaited. The service's answer is dropped, so success means the request was made,
    // not that the acceleration has ended.
    auto call = on_library_thread([&sdk = guard->sdk] { (void)speed_call_service(sdk, "StopSpeed", nullptr); });
    co_await std::move(call);
    co_return std::expected<void, std::string>{};
}

runtime::Async<void> wait_speed_stopped(shell::Managed<SpeedPluginsState> state, StopWaitOptions options) {
    for (int pass = 1;; ++pass) {
        bool stopped = false;
        {
            auto guard = co_await state->lock();
            if (guard->sdk) {
                auto ask = on_library_thread([&sdk = guard->sdk] {
                    return speed_status_is_stopped(speed_call_service(sdk, "GetSpeedStatus", nullptr)).stopped;
                });
                stopped = co_await std::move(ask);
            }
        }
        // The limit is tested before sleeping, so the default 21 passes have 20 pauses of 50 ms,
        // about one second plus the calls. An empty slot does not count as stopped and uses up the
        // passes. The caller is not told which condition ended the wait.
        if (stopped || pass >= options.passes) co_return;
        co_await runtime::sleep_for(options.pause);
    }
}

runtime::Async<std::expected<StartSpeedOutcome, std::string>> start_speed(shell::Managed<SpeedPluginsState> state,
                                                                          std::uint64_t game_id, std::uint64_t area_id,
                                                                          std::string node_id, std::string token) {
    using Result = std::expected<StartSpeedOutcome, std::string>;
    auto guard = co_await state->lock();
    if (!guard->sdk) co_return std::unexpected(std::string(speed_plugins_init_failed));
    auto run = on_library_thread([&sdk = guard->sdk, game_id, area_id, node_id = std::move(node_id),
                                  token = std::move(token)]() -> Result {
        // The mode is sent before the node id is checked, so an invalid id still leaves the mode
        // request made.
        start_speed_select_mode(sdk);
        const auto ids = split_node_id(node_id);
        if (!ids) return std::unexpected(std::string(speed_node_id_invalid));
        Json request{{"gameId", game_id}, {"lsId", area_id}, {"nodeId", node_id},
                     {"token", token},    {"tipId", ids->first}, {"dipId", ids->second}};
        const Json answer = speed_call_service(sdk, "StartSpeed", request);
        if (answer.is_null()) return std::unexpected(std::string(speed_get_failed));
        return StartSpeedOutcome{start_speed_reply(sdk, answer), answer_code(answer) == 0};
    });
    auto outcome = co_await std::move(run);
    // An error leaves `running` and the generation as they were. On a start the counter moves on,
    // so a poller holding the previous generation no longer matches and ends.
    if (outcome) {
        guard->running = outcome->started;
        if (outcome->started) outcome->generation = ++guard->poll_generation;
    }
    co_return outcome;
}

}  // namespace plovin::services::speed

/*
 * Asks the accelerator library for its status at a fixed interval and sends window "main" the
 * object made from it. A loop belongs to one start: it ends when the acceleration no longer runs
 * or poll_generation has moved on to a newer start. Answers that failed or cannot be read are
 * dropped without ending the loop, so the page simply gets no event for that round.
 */
#include "services/speed/polling_speed_status.hpp"
#include "tools/path.hpp"

#include "services/speed/lists.hpp"
#include "json/json.hpp"


namespace plovin::services::speed {

namespace {

// A member that should be an unsigned integer; 0 when missing or of another kind.
std::uint64_t unsigned_member(const Json& object, const char* key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    if (it == object.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // Accepts signed storage as well, as long as the value is not negative; -1 gives 0.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

}  // namespace

Json speed_running_status(const Json& status, std::uint64_t game_id) {
    std::string node_id;
    if (status.is_object()) {
        auto it = status.find("nodeId");
        if (it != status.end() && it->is_string()) node_id = it->get<std::string>();
    }
    const std::uint64_t delay = unsigned_member(status, "nodeDelay");
    const std::uint64_t loss = unsigned_member(status, "nodeLoss");
    // Starts as an empty object, so without usable flowData the time and byte counts below read as
    // 0.
    Json flow = Json::object();
    if (status.is_object()) {
        auto it = status.find("flowData");
        if (it != status.end() && it->is_object()) flow = *it;
    }
    // A delay of 0 has no part beyond the first hop: the second hop shows 0.
    const std::uint64_t b_delay = delay == 0 ? 0 : delay - 1;
    Json out = Json::object();
    out["gameID"] = game_id;
    // The page's areaID carries the status's nodeId, or an empty text when that is missing or not
    // a text.
    out["areaID"] = node_id;
    out["mode"] = std::uint64_t{0};
    out["nodeDelay"] = delay;
    // Only a loss of exactly 100 is replaced here: nodeLoss then shows 10, while loss_total and
    // b_loss_avg keep 100. A loss of 99 stays 99 in all three.
    out["nodeLoss"] = loss == 100 ? std::uint64_t{10} : loss;
    out["speedTime"] = unsigned_member(flow, "speedTime");
    // Adds the two receive counters; a missing one counts as 0.
    out["speedBytes"] = unsigned_member(flow, "totalRecv") + unsigned_member(flow, "disTcpRecv");
    out["delay_total"] = delay;
    out["loss_total"] = loss;
    out["delay_ab"] = std::uint64_t{1};
    out["loss_ab"] = std::uint64_t{0};
    // The first hop is fixed at 1 and the second takes the rest: a delay of 35 shows as 1 and 34,
    // which add up to delay_total.
    out["a_delay"] = std::uint64_t{1};
    out["b_delay"] = b_delay;
    out["c_delay"] = std::uint64_t{0};
    out["a_delay_avg"] = std::uint64_t{1};
    out["a_loss_avg"] = std::uint64_t{0};
    out["b_delay_avg"] = b_delay;
    out["b_loss_avg"] = loss;
    out["c_delay_avg"] = std::uint64_t{0};
    out["c_loss_avg"] = std::uint64_t{0};
    return out;
}

void handle_speed_status(const app::AppHandle& app, const Json& answer, std::uint64_t game_id) {
    const bool failed = answer_code(answer) != 0;
    if (!answer.is_object()) return;
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_string() || data->get_ref<const std::string&>().empty()) return;
    auto parsed = json::parse_json(data->get_ref<const std::string&>(), "accelerator library");
    // The text "null" parses without an error, so it needs a test of its own.
    if (failed || !parsed || parsed->is_null()) return;
    if (app.shell().has_window("main"))
        (void)app.shell().emit("main", speed_running_status_event, speed_running_status(*parsed, game_id));
    tools::print_tool_line("data_json: ", parsed->dump());
}

runtime::Async<void> polling_speed_status(app::AppHandle app, shell::Managed<SpeedPluginsState> state,
                                          std::uint64_t game_id, std::uint64_t generation, PollOptions options) {
    for (;;) {
        {
            auto guard = co_await state->lock();
            if (!guard->running || guard->poll_generation != generation) co_return;
        }
        {
            // Checks again because the lock was free in between. This guard is held through the
            // library call and the emission, so whoever needs the state's lock to stop the
            // acceleration waits until this answer has been handled.
            auto guard = co_await state->lock();
            if (!guard->sdk || !guard->running || guard->poll_generation != generation) co_return;
            // The lambda refers to the guarded sdk pointer instead of copying it, which is valid
            // only because the guard outlives the awaited call.
            auto ask = on_library_thread([&sdk = guard->sdk] { return speed_call_service(sdk, "GetSpeedStatus", nullptr); });
            const Json answer = co_await std::move(ask);
            handle_speed_status(app, answer, game_id);
        }
        // Sleeps with the lock released, so a start or stop can change the state between two
        // polls.
        co_await runtime::sleep_for(options.interval);
    }
}

}  // namespace plovin::services::speed

/*
 * Sends requests to the core and turns each answer into JSON or an error text. core_send_command
 * registers a channel under a fresh id and hands the write off; await_core_reply then waits on
 * that channel, bounded or not. The id ties the two halves together through the bridge's map of
 * waiters.
 */
#include "services/bridge/core_request.hpp"

#include "runtime/log.hpp"
#include "runtime/retry.hpp"
#include "json/json.hpp"

namespace plovin::services::bridge {

namespace {

constexpr std::string_view log_target = "Plovin::services::bridge::pipe";

// Replaces invalid UTF-8 instead of throwing, so logging the params cannot break the request.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::chrono::nanoseconds core_request_timeout(std::string_view method, const CoreRequestLimits& limits) {
    return method == "startVund" ? limits.start_vund : limits.other;
}

Json core_request(std::uint32_t id, std::string method, Json params) {
    Json request = Json::object();
    request["id"] = id;
    request["jsonrpc"] = "2.0";
    request["method"] = std::move(method);
    request["params"] = std::move(params);
    return request;
}

runtime::Async<PendingReply> core_send_command(BridgePipe& bridge, std::string method, Json params,
                                               ReplyTimeout timeout) {
    const std::uint32_t id = co_await bridge_pipe_next_id(bridge);
    LOG_DEBUG_F(log_target,
                (log::Fields{{"name", "pipe_send_message"}, {"id", id}, {"method", method}, {"params", log::bounded_argument(compact(params))}}),
                "");
    // Moves method and params away, so the log line has to come first.
    Json request = core_request(id, std::move(method), std::move(params));

    // One slot is enough: the waiter leaves the map with its first reply.
    auto channel = runtime::make_channel<Json>(1);
    auto add = bridge_pipe_add_waiter(bridge, id, std::move(channel.first));
    co_await std::move(add);
    // Registered first, so the reply cannot come before someone waits for it.
    pipe_write_detached(bridge.request_pipe_name, std::move(request), bridge.write_limit);
    // Shares ownership of the map, so the wait can free its place without the bridge.
    co_return PendingReply{timeout, std::move(channel.second), id, bridge.reply_waiters};
}

// Unwraps one level: a string holding {"a":1} becomes that object, while the string ready is not
// JSON and comes back unchanged.
Json reply_value(Json value) {
    if (!value.is_string()) return value;
    const auto& text = value.get_ref<const std::string&>();
    LOG_DEBUG_F(log_target, (log::Fields{{"value_str", log::bounded_argument(text)}}), "");
    auto parsed = json::parse_json(text, "core reply");
    if (!parsed) return value;
    return std::move(*parsed);
}

runtime::Async<std::expected<Json, std::string>> receive_response(JsonReceiver reply) {
    auto value = co_await reply.recv();
    reply.close();
    if (!value) co_return std::unexpected(std::string(reply_lost));
    co_return reply_value(std::move(*value));
}

runtime::Async<std::expected<Json, std::string>> await_core_reply(PendingReply pending) {
    // Without a time-out the wait lasts until a reply comes or the channel closes.
    if (!pending.timeout) {
        auto wait = receive_response(std::move(pending.reply));
        auto value = co_await std::move(wait);
        co_return value;
    }
    auto wait = receive_response(std::move(pending.reply));
    auto bounded = runtime::with_timeout(*pending.timeout, std::move(wait));
    auto value = co_await std::move(bounded);
    // Only a time-out leaves an entry to remove. The removal spares an entry whose receiver is
    // still alive, such as a newer waiter under a reused id.
    if (!value && value.error() == reply_timed_out && pending.reply_waiters) {
        // The receiving end is gone with the wait; a late reply finds no waiter.
        co_await reply_waiter_forget(pending.reply_waiters, pending.id);
    }
    co_return value;
}

}  // namespace plovin::services::bridge

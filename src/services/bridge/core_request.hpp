// Requests to the trainer core over its bridge: JSON-RPC 2.0 objects written
// to the request pipe, each answered on the reply pipe under its own id.
//
//   auto pending = co_await core_send_command(*bridge, "getProcessList", nullptr, core_request_timeout("getProcessList"));
//   auto reply = co_await await_core_reply(std::move(pending));
#pragma once

#include "services/bridge/pipe.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace plovin::services::bridge {

inline constexpr const char* reply_timed_out = "timeout";
inline constexpr const char* reply_lost = "receive_response 异常";

using ReplyTimeout = std::optional<std::chrono::nanoseconds>;

// How long callers wait for each core method.
struct CoreRequestLimits {
    std::chrono::nanoseconds start_vund = std::chrono::seconds(120);
    std::chrono::nanoseconds other = std::chrono::seconds(15);
};

// The wait of `method`: "startVund" 120 s, every other method 15 s.
std::chrono::nanoseconds core_request_timeout(std::string_view method, const CoreRequestLimits& limits = {});

// The sent request's wait: its time-out and the receiving end of its reply,
// with the waiter's place so a timed-out wait can free it.
struct PendingReply {
    ReplyTimeout timeout;
    JsonReceiver reply;
    std::uint32_t id = 0;
    SharedChannelMap reply_waiters;
};

// {"id": id, "jsonrpc": "2.0", "method": method, "params": params}
Json core_request(std::uint32_t id, std::string method, Json params);

// Takes the next id, registers the reply waiter under it and starts the
// request's writer task, which ends at the bridge's write limit. Never fails: an undelivered request shows only as a
// "timeout" of the wait. The caller holds the bridge's own lock.
runtime::Async<PendingReply> core_send_command(BridgePipe& bridge, std::string method, Json params,
                                               ReplyTimeout timeout);

// The reply's params, or "timeout" when the time-out (counted from this
// call) passed first (the waiter is then removed, so a late reply finds
// none), or "receive_response 异常".
runtime::Async<std::expected<Json, std::string>> await_core_reply(PendingReply pending);

// One value of a reply channel: a JSON string holding JSON text becomes
// that value; "receive_response 异常" when the channel closed empty.
runtime::Async<std::expected<Json, std::string>> receive_response(JsonReceiver reply);

// The value as receive_response gives it.
Json reply_value(Json value);

}  // namespace plovin::services::bridge

// The cloud-save bridge: the pipe pair to the plugin, and the task that
// carries every plugin message to window "main" as `cloudsave_to_js`.
#pragma once

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/bridge/pipe.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace plovin::services::cloud_save {

inline constexpr std::size_t forward_channel_capacity = 24;
inline constexpr std::uint32_t forward_listener_key = 1;

// Builds the bridge (serving its reply pipe), registers a channel of 24 as
// listener 1 and starts the detached forwarding task on its receiver.
runtime::Async<bridge::BridgePipe> cloud_save_bridge_init(app::AppHandle app);

// Emits each message to window "main" as `cloudsave_to_js`, logging it
// first; a message taken while "main" does not exist is dropped after its
// log line. Ends when the channel closes.
runtime::Async<void> cloud_save_msg_forward(app::AppHandle app, bridge::JsonReceiver messages);

// A structural rendering of a value for the log: each value with its kind,
// `Object {"b": Number(1), "a": Array [Bool(true), Null]}`.
std::string debug_rendering(const bridge::Json& value);

}  // namespace plovin::services::cloud_save

// Wrappers of the queue-completed toast commands.
#pragma once

#include "commands/wrappers.hpp"

namespace plovin::commands {

// `params` (any kind, required) and the application handle; the body's
// failure text rejects the call.
runtime::Async<void> wrap_share_game_queue_completioned(Invocation call);
runtime::Async<void> wrap_cloud_game_queue_completioned(Invocation call);

}  // namespace plovin::commands

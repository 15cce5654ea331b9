// Wrappers of the four accelerator commands.
#pragma once

#include "commands/wrappers.hpp"

namespace plovin::commands {

runtime::Async<void> wrap_speed_get_all_area_list(Invocation call);
runtime::Async<void> wrap_speed_get_all_node_list(Invocation call);
runtime::Async<void> wrap_speed_start(Invocation call);
runtime::Async<void> wrap_speed_stop(Invocation call);

}  // namespace plovin::commands

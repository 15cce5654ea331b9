// Wrappers of the two install-status commands.
#pragma once

#include "commands/wrappers.hpp"

namespace plovin::commands {

runtime::Async<void> wrap_vund_get_platform_install_status(Invocation call);
runtime::Async<void> wrap_vund_get_game_install_status(Invocation call);

}  // namespace plovin::commands

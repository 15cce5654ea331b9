// Wrappers of the catalogue commands (title list and game details).
#pragma once

#include "commands/wrappers.hpp"

namespace plovin::commands {

runtime::Async<void> wrap_vund_get_title_list(Invocation call);
runtime::Async<void> wrap_vund_get_game_detail(Invocation call);

}  // namespace plovin::commands

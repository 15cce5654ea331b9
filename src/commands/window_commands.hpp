// Wrappers of the auxiliary-window commands.
#pragma once

#include "commands/wrappers.hpp"

namespace plovin::commands {

runtime::Async<void> wrap_generator_s_payment_url(Invocation call);
runtime::Async<void> wrap_open_custom_window(Invocation call);

}  // namespace plovin::commands

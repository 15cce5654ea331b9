// Wrapper of the start-up command the loading page calls once it has loaded.
#pragma once

#include "commands/wrappers.hpp"

namespace plovin::commands {

runtime::Async<void> wrap_common_loading_load_complete(Invocation call);

}  // namespace plovin::commands

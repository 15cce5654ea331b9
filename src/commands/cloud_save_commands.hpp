// The one wrapper of the thirteen cloud-save commands.
#pragma once

#include "commands/wrappers.hpp"

namespace plovin::commands {

// `params` (any kind, required), the application handle,
// `cloudSavePluginsState` and `cloudSaveBridgePipe`.
runtime::Async<void> wrap_cloud_save_command(Invocation call);

}  // namespace plovin::commands

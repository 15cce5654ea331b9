// Wrappers of the resource-download commands.
#pragma once

#include "commands/wrappers.hpp"

namespace plovin::commands {

runtime::Async<void> wrap_resource_download(Invocation call);
runtime::Async<void> wrap_resource_cancel_download(Invocation call);

}  // namespace plovin::commands

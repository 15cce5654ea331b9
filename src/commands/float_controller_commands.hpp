// Wrappers of the floating controller's commands.
#pragma once

#include "commands/wrappers.hpp"

namespace plovin::commands {

// The open, cheatsvalue and running-info wrappers require a `params` argument of any JSON kind,
// null included; the other three read no page argument and so never reject for a missing one.
runtime::Async<void> wrap_float_controller_window_open(Invocation call);
runtime::Async<void> wrap_float_controller_window_close(Invocation call);
runtime::Async<void> wrap_float_controller_window_ui_load_complete(Invocation call);
runtime::Async<void> wrap_float_controller_page_blur(Invocation call);
runtime::Async<void> wrap_float_controller_cheatsvalue_change(Invocation call);
runtime::Async<void> wrap_float_controller_client_notify_running_info(Invocation call);

}  // namespace plovin::commands

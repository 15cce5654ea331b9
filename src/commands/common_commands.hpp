// Wrappers of the common commands, auto-start and restart.
#pragma once

#include "commands/wrappers.hpp"

namespace plovin::commands {

// Gives the page no answer: the reply is dropped before the exit begins.
runtime::Async<void> wrap_common_app_exit(Invocation call);
runtime::Async<void> wrap_common_app_relaunch(Invocation call);
runtime::Async<void> wrap_common_repair_network(Invocation call);
runtime::Async<void> wrap_common_repair_dns(Invocation call);
runtime::Async<void> wrap_common_ui_load_complete(Invocation call);
// Rejected without running the body when `params` can't be read; the same goes for the other
// wrappers here that take `params`.
runtime::Async<void> wrap_common_explorer_local_file(Invocation call);
runtime::Async<void> wrap_common_get_client_config(Invocation call);
runtime::Async<void> wrap_common_toggle_devtools(Invocation call);
runtime::Async<void> wrap_common_get_download_path(Invocation call);
runtime::Async<void> wrap_common_set_download_path(Invocation call);
runtime::Async<void> wrap_common_hotkeys_hit(Invocation call);
runtime::Async<void> wrap_common_set_platform_path(Invocation call);
// This and the two auto-start wrappers below read no argument and answer with text.
runtime::Async<void> wrap_set_auto_run(Invocation call);
runtime::Async<void> wrap_del_auto_run(Invocation call);
runtime::Async<void> wrap_check_auto_run(Invocation call);
// Needs no page argument; its table entry leaves the call's arguments unread.
runtime::Async<void> wrap_restart_computer(Invocation call);

}  // namespace plovin::commands

// The tray (one item, "quit") and its handler, and bringing window "main"
// to the front for a tray double click or a second start.
#pragma once

#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

#include <string>
#include <vector>

namespace plovin::bootstrap {

std::vector<shell::TrayItem> build_system_tray();

// Handles every tray event of the shell; returns at once.
void on_system_tray_event(const shell::TrayEvent& event);

// Restores, shows and focuses window "main" when it exists.
void bring_main_to_front(shell::Shell& shell);

// The program's exit routine, installed by the command layer; the tray's
// "quit" runs it with code 1 as a task of its own.
using AppExitFn = runtime::Async<void> (*)(int code);
void set_app_exit(AppExitFn fn);
AppExitFn app_exit_fn();

}  // namespace plovin::bootstrap

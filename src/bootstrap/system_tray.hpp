// The tray (one item, "quit") and its handler, and bringing window "main"
// to the front for a tray double click or a second start.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/exit.hpp"
#include "shell/shell.hpp"

#include <functional>

#include <string>
#include <vector>

namespace plovin::bootstrap {

std::vector<shell::TrayItem> build_system_tray();

// Handles every tray event of the shell; returns at once.
void on_system_tray_event(const shell::TrayEvent& event);

// Restores, shows and focuses window "main" when it exists.
void bring_main_to_front(shell::Shell& shell);

// The exit the tray's "quit" runs as a task of its own (reason TrayQuit,
// code 1): app_exit unless a test replaces it; empty restores app_exit.
using TrayExit = std::function<runtime::Async<void>(services::app::AppExitReason reason)>;
void set_tray_exit(TrayExit exit);

}  // namespace plovin::bootstrap

// Start with the desktop session, as an autostart entry of the platform
// (platform/autostart.hpp) that runs the executable.
#pragma once

#include "runtime/runtime.hpp"

#include <string>
#include <string_view>

namespace plovin::services::app {

// The name the entry is stored under.
inline constexpr std::string_view auto_run_name = "Plovin";

bool set_auto_run_value(std::string_view name, const std::string& exe_path);
// False when there is no entry to delete.
bool del_auto_run_value(std::string_view name);
bool check_auto_run_value(std::string_view name);

// Runs the configured reboot command (PLOVIN_REBOOT_COMMAND) on the
// blocking pool and waits for it: whether it succeeded.
runtime::Async<bool> reboot_computer();

}  // namespace plovin::services::app

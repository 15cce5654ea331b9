// Start with the desktop session, as an autostart entry of the platform
// (platform/autostart.hpp) that runs the executable.
#pragma once

#include "runtime/runtime.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace plovin::services::app {

// The name the entry is stored under.
inline constexpr std::string_view auto_run_name = "Plovin";

bool set_auto_run_value(std::string_view name, const std::string& exe_path);
// False when there is no entry to delete.
bool del_auto_run_value(std::string_view name);
bool check_auto_run_value(std::string_view name);

// Command bodies: the text resolves the call, the error text rejects it.
std::expected<std::string, std::string> set_auto_run();
std::expected<std::string, std::string> del_auto_run();
std::expected<std::string, std::string> check_auto_run();

// Runs the configured reboot command (PLOVIN_REBOOT_COMMAND) and waits for
// it: "ok" when it succeeded, else the rejection "重启失败".
runtime::Async<std::expected<std::string, std::string>> restart_computer();

}  // namespace plovin::services::app

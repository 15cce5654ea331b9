// Window "float-controller": the overlay page over a game window.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "shell/shell.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace plovin::services::window {

// The options the overlay is built with (its web data in `data_dir`).
shell::WindowOptions float_controller_window_options(const std::filesystem::path& data_dir);

// Prepares the web data folder, builds the overlay and lets clicks pass
// through it. Fails with the shell's text when the window cannot be built.
runtime::Async<std::expected<void, std::string>> create_float_controller_window(app::AppHandle app);

}  // namespace plovin::services::window

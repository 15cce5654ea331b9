// Window "customService": the remote customer-service chat in a fixed-size
// frameless window whose own header becomes the title bar.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "shell/shell.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace plovin::services::window {

inline constexpr const char* custom_window_label = "customService";
inline constexpr const char* custom_url_invalid_text = "url参数异常";

// Run in every page the window loads: blocks the browser's own drop,
// context menu, reload and F7/F8 handling, sends F12 to
// `common_toggle_devtools`, and once the chat page's header is there marks it
// as the window's drag region and adds a close button to it.
std::string_view custom_window_script();

// Whether `url` is an absolute http or https address with a host.
bool is_custom_window_address(std::string_view url);

// The options window "customService" is built with.
shell::WindowOptions custom_window_options(const std::string& url);

// Opens the window on `url`. A window that cannot be built prints
// "err: " and the shell's text on standard output and fails with that text.
runtime::Async<std::expected<void, std::string>> open_custom_window(std::string url, app::AppHandle app);

}  // namespace plovin::services::window

// Putting the floating controller up over a game window and taking it down.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/float_controller_window/float_tracker_state.hpp"

#include <expected>
#include <string>

namespace plovin::services::float_controller_window {

inline constexpr const char* overlay_exists_text = "浮动控制器已存在";
inline constexpr const char* window_not_found_text = "未找到目标窗口";
inline constexpr const char* page_timeout_text = "浮动控制器加载超时";
inline constexpr const char* overlay_closed_text = "浮动控制器已关闭";
inline constexpr const char* build_failed_text = "error build float-controller window";

// Claims the right to open: fails with "浮动控制器已存在" while the overlay
// window exists or another open runs. Every claim is ended by exactly one
// open_float_controller_window or release_float_controller_open.
runtime::Async<std::expected<void, std::string>> claim_float_controller_open(app::AppHandle app);

// Ends a claim without opening.
runtime::Async<void> release_float_controller_open();

// Finds the game window's title (the title given; else the first visible,
// titled window of the process; else of a process running `exec_path`),
// replaces any earlier overlay, builds the window, starts the listeners and
// the tracker, and waits for the page to report that it is ready. A failure
// leaves no overlay behind.
runtime::Async<std::expected<void, std::string>> open_float_controller_window(app::AppHandle app,
                                                                               std::string title,
                                                                               std::string exec_path,
                                                                               std::string pid);

// Closes the overlay window and stops the tracker and listeners; nothing
// when the overlay is not open.
runtime::Async<void> close_float_controller_window(app::AppHandle app);

}  // namespace plovin::services::float_controller_window

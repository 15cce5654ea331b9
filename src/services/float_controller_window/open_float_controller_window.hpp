// Putting the floating controller up over a game window and taking it down.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/float_controller_window/float_tracker_state.hpp"

#include <atomic>
#include <expected>
#include <string>
#include <utility>

namespace plovin::services::float_controller_window {

inline constexpr const char* overlay_exists_text = "浮动控制器已存在";
inline constexpr const char* window_not_found_text = "未找到目标窗口";
inline constexpr const char* page_timeout_text = "浮动控制器加载超时";
inline constexpr const char* overlay_closed_text = "浮动控制器已关闭";
inline constexpr const char* build_failed_text = "error build float-controller window";

// The right to open the overlay, held by one open at a time and given up
// when the value goes, whichever way the open ends (a throw included).
class OpenClaim {
public:
    OpenClaim(OpenClaim&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    OpenClaim& operator=(OpenClaim&& other) noexcept {
        if (this != &other) {
            release();
            flag_ = std::exchange(other.flag_, nullptr);
        }
        return *this;
    }
    OpenClaim(const OpenClaim&) = delete;
    OpenClaim& operator=(const OpenClaim&) = delete;
    ~OpenClaim() { release(); }

private:
    friend runtime::Async<std::expected<OpenClaim, std::string>> claim_float_controller_open(app::AppHandle app);
    explicit OpenClaim(std::atomic<bool>* flag) : flag_(flag) {}
    void release() {
        if (flag_) std::exchange(flag_, nullptr)->store(false);
    }
    std::atomic<bool>* flag_ = nullptr;
};

// Claims the right to open: fails with "浮动控制器已存在" while the overlay
// window exists or another open holds its claim.
runtime::Async<std::expected<OpenClaim, std::string>> claim_float_controller_open(app::AppHandle app);

// Finds the game window's title (the title given; else the first visible,
// titled window of the process; else of a process running `exec_path`),
// replaces any earlier overlay, builds the window, starts the listeners and
// the tracker, and waits for the page to report that it is ready. A failure
// leaves no overlay behind.
runtime::Async<std::expected<void, std::string>> open_float_controller_window(OpenClaim claim, app::AppHandle app,
                                                                               std::string title,
                                                                               std::string exec_path,
                                                                               std::string pid);

// Closes the overlay window and stops the tracker and listeners; nothing
// when the overlay is not open.
runtime::Async<void> close_float_controller_window(app::AppHandle app);

}  // namespace plovin::services::float_controller_window
